// A private temporary folder for one test, with HOME and the XDG folders
// pointed below it, so nothing a test does reaches the real user's files.
#pragma once

#include <Poco/File.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace pxtest {

class TempEnv {
 public:
  TempEnv() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pxfound-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_root = tmpl;
    mkdir("home");
    mkdir("config");
    mkdir("data");
    setenv("HOME", path("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", path("config").c_str(), 1);
    setenv("XDG_DATA_HOME", path("data").c_str(), 1);
  }
  ~TempEnv() {
    try {
      Poco::File(m_root).remove(true);
    } catch (...) {
    }
  }
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::string& root() const { return m_root; }
  std::string path(const std::string& rel) const { return m_root + "/" + rel; }
  void mkdir(const std::string& rel) const { Poco::File(path(rel)).createDirectories(); }
  std::string write(const std::string& rel, const std::string& bytes) const {
    const std::string p = path(rel);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    return p;
  }

 private:
  std::string m_root;
};

}  // namespace pxtest
