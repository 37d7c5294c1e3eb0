/*
 * Gives a test temp folders and environment variables whose former state comes back through
 * destructors. TempEnv joins the two: one folder holds home, data, config and run, and a stack of
 * ScopedEnv guards points the variables at them. The order of undoing matters: the working
 * directory first, then the variables, and the folder itself last.
 */
#include "support/TempEnv.h"

#include <Poco/File.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace PxTest {

TempDir::TempDir(const std::string& prefix) {
    const char* tmp = ::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp rewrites the six X in place, so it needs the
    // writable, zero-ended copy made below.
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

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : m_name(name) {
    // Copied before the change, as setenv may invalidate the pointer from getenv. No value in
    // m_old means the variable was unset, which differs from set but empty.
    if (const char* old = ::getenv(name.c_str())) m_old = old;
    if (value)
        ::setenv(name.c_str(), value, 1);
    else
        ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

TempEnv::TempEnv() : m_dir("pxenv") {
    for (const char* sub : {"/home", "/data", "/config", "/run"}) ::mkdir((m_dir.path() + sub).c_str(), 0700);
    set("HOME", home());
    // A session runtime folder of its own, as a desktop session has one.
    set("XDG_RUNTIME_DIR", m_dir.path() + "/run");
    set("XDG_DATA_HOME", dataHome());
    set("XDG_CONFIG_HOME", configHome());
}

// Guards are popped from the back, so a variable set twice ends at its first state: the later
// guard brings back the earlier test value, the earlier guard what stood before.
TempEnv::~TempEnv() {
    // Leave the folder before it is removed; the variables come back after.
    if (!m_oldCwd.empty()) (void)::chdir(m_oldCwd.c_str());
    while (!m_vars.empty()) m_vars.pop_back();
}

std::string TempEnv::write(const std::string& name, const std::string& content) const {
    const std::string path = file(name);
    writeWholeFile(path, content);
    return path;
}

void TempEnv::set(const std::string& name, const std::optional<std::string>& value) {
    m_vars.push_back(std::make_unique<ScopedEnv>(name, value ? value->c_str() : nullptr));
}

std::string TempEnv::enterFolder(const std::string& name) {
    const std::string path = file(name);
    Poco::File(path).createDirectories();
    // Recorded on the first call alone, so entering a second folder still leads back to where the
    // test began.
    if (m_oldCwd.empty()) {
        char buf[4096];
        m_oldCwd = ::getcwd(buf, sizeof buf) ? buf : "/";
    }
    if (::chdir(path.c_str()) != 0) throw std::runtime_error("cannot enter " + path);
    return path;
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

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  // Going on from at + 1 finds overlaps: "aa" is counted twice in "aaa", at 0 and 1.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace PxTest
