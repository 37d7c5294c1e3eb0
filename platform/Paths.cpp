/*
 * Answers each question from the environment first where a variable exists and falls back to the
 * password database; host name and hardware address come from Poco. The two folder functions share
 * one lookup that itself falls back to the home folder, and folder strings end in "/" so that
 * names can be appended directly.
 */
#include "platform/Paths.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace Platform {
namespace {

std::string passwdField(bool wantHome) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return {};
  const char* v = wantHome ? result->pw_dir : result->pw_name;
  // The fields point into `buf`, so the text is copied before the buffer goes.
  return v ? std::string(v) : std::string();
}

std::string withSlash(std::string p) {
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

std::string xdgFolder(const char* var, const char* fallbackBelowHome) {
  const char* v = std::getenv(var);
  // The XDG rules ignore relative values.
  if (v != nullptr && v[0] == '/') return withSlash(v);
  // The fallback brings its own final "/": with HOME=/home/a, ".config/" gives "/home/a/.config/".
  return withSlash(homeFolder()) + fallbackBelowHome;
}

}  // namespace

std::string homeFolder() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] != '\0') return withSlash(h);
  return withSlash(passwdField(true));
}

std::string appSupportFolder(const std::string& company, const std::string& product) {
  return xdgFolder("XDG_DATA_HOME", ".local/share/") + company + "/" + product + "/";
}

std::string preferencesFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config/"); }

std::string userName() {
  const char* u = std::getenv("USER");
  if (u != nullptr && u[0] != '\0') return u;
  return passwdField(false);
}

std::string hostName() {
  try {
    return Poco::Environment::nodeName();
  } catch (const Poco::Exception&) {
    char buf[256] = {0};
    // The last byte stays zero, so a name cut short still ends.
    if (gethostname(buf, sizeof buf - 1) == 0) return buf;
    return "localhost";
  }
}

bool hardwareAddress(std::string& out) {
  try {
    out = Poco::Environment::nodeId();
    return true;
  } catch (const Poco::Exception&) {
    return false;
  }
}

}  // namespace Platform
