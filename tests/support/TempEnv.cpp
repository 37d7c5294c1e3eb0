#include "support/TempEnv.h"

#include <Poco/File.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace PxTest {

TempDir::TempDir(const std::string& prefix) {
    const char* tmp = ::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create a temp folder from " + templ);
    m_path = buf.data();
}

TempDir::~TempDir() {
    try {
        Poco::File(m_path).remove(true);
    } catch (...) {
    }
}

std::string TempDir::file(const std::string& name) const { return m_path + "/" + name; }

TempEnv::TempEnv() : m_dir("pxenv") {
    for (const char* sub : {"/home", "/data", "/config"}) ::mkdir((m_dir.path() + sub).c_str(), 0700);
    set("HOME", home());
    set("XDG_DATA_HOME", dataHome());
    set("XDG_CONFIG_HOME", configHome());
}

TempEnv::~TempEnv() {
    for (const auto& s : m_saved) {
        if (s.second)
            ::setenv(s.first.c_str(), s.second->c_str(), 1);
        else
            ::unsetenv(s.first.c_str());
    }
}

void TempEnv::set(const std::string& name, const std::optional<std::string>& value) {
    if (!m_saved.count(name)) {
        const char* old = ::getenv(name.c_str());
        m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace PxTest
