// Stores a sign-in in the client's settings database the way the sign-in
// window does (server address, profile, mount point, the password encrypted),
// so the client signs in and mounts at its next start without a window. For
// demos and local runs: the password is read from standard input (first
// line), never from the command line.
//
//   echo secret | pxstorelogin --url http://127.0.0.1:8080 --profile alice [--mountpoint DIR]
//
// The database is the one of the current user (HOME / XDG_DATA_HOME). Only
// what is given changes: every other stored value (the mount point when none
// is given, the proxy and its password, the friendly name, the device code)
// is stored again as it was.
//
// The address, profile and mount point are checked as the sign-in window
// checks them (SignInValidation: a line break in any of them is refused
// there); besides, a profile holding "/" or ".." and a mount point that is no
// full path are refused, and an option given twice is refused rather than
// one of its values taken.
//
// Status 0: stored. Status 1: nothing stored, and one line on standard error
// says why (bad arguments, a password that is missing or too long, a
// settings file that is damaged, locked by another program or cannot be
// opened). Whatever the database wrapper throws is caught here: it derives
// from no standard exception.
#include "client/settings/Settings.h"
#include "client/settings/Database.h"
#include "client/settings/SignInValidation.h"
#include "connector/Constants.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Exception.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>

namespace {

const char kUsage[] = "usage: pxstorelogin --url URL --profile NAME [--mountpoint DIR] < password\n";

// No one types a longer password; the first line of standard input is read
// no further than this (an endless input ends here too).
constexpr std::size_t kMaxPassword = 4096;

// A settings file another program holds locked is waited for this long.
constexpr int kLockWaitMs = 5000;

int refuse(const std::string& why, bool usage = false) {
  std::cerr << "pxstorelogin: " << why << "\n";
  if (usage) std::cerr << kUsage;
  return 1;
}

// The database's own failures are logged on these loggers: their reasons go
// to standard error, the information lines nowhere (they name the address
// and profile, never a secret).
void reasonsToStandardError() {
  Poco::AutoPtr<Poco::PatternFormatter> pattern(new Poco::PatternFormatter("pxstorelogin: %t"));
  Poco::AutoPtr<Poco::Channel> channel(new Poco::FormattingChannel(pattern, new Poco::ConsoleChannel));
  for (const char* name : {"root", "pxwendrix"}) {
    Poco::Logger::get(name).setChannel(channel);
    Poco::Logger::get(name).setLevel(Poco::Message::PRIO_ERROR);
  }
}

std::string utf8(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

// The first line of standard input, without its line feed; false when it is
// longer than kMaxPassword.
bool readPassword(std::string& password) {
  char c = 0;
  while (std::cin.get(c) && c != '\n') {
    if (password.size() == kMaxPassword) return false;
    password += c;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> given;
  for (int i = 1; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt != "--url" && opt != "--profile" && opt != "--mountpoint") return refuse("unknown option " + opt, true);
    // A value is the next argument, never missing, empty or another option.
    if (i + 1 >= argc || argv[i + 1][0] == '\0' || std::strncmp(argv[i + 1], "--", 2) == 0)
      return refuse(opt + " needs a value", true);
    if (!given.emplace(opt, argv[i + 1]).second) return refuse(opt + " is given more than once", true);
  }
  if (!given.count("--url") || !given.count("--profile")) return refuse("--url and --profile are needed", true);
  const bool mountPointGiven = given.count("--mountpoint") != 0;
  const std::string mountPoint = mountPointGiven ? given["--mountpoint"] : std::string();

  // The sign-in window's checks; the password is read later, so a stand-in
  // passes its check.
  SignInEntries entries;
  entries.url = given["--url"];
  entries.account = given["--profile"];
  entries.password = "-";
  entries.mountPoint = mountPoint;
  Quovan::Record checked;
  if (auto refusal = checkSignInEntries(entries, checked))
    return refuse(refusal->message + refusal->detail + "; nothing is stored");
  const std::string url = checked[Quovan::URL_KEY];
  const std::string profile = checked[Quovan::PROFILE_KEY];
  // The profile names the user's own folder on the server.
  if (profile.find('/') != std::string::npos || profile.find("..") != std::string::npos)
    return refuse("the profile " + profile + " holds \"/\" or \"..\"; nothing is stored");
  // The mount refuses any other: the client would be refused at every start.
  if (mountPointGiven && mountPoint[0] != '/')
    return refuse("the mount point " + mountPoint + " is not a full path of a folder");

  std::string password;
  if (!readPassword(password))
    return refuse("the password is longer than " + std::to_string(kMaxPassword) + " bytes; nothing is stored");
  if (password.empty()) return refuse("no password on standard input; nothing is stored");

  reasonsToStandardError();
  std::string path;
  try {
    path = Quovan::Util::getDBPath();
    auto db = std::make_shared<Quovan::FsDB>();
    if (!db->openDB(path, "", kLockWaitMs))
      return refuse("the settings file " + path + " cannot be used (its tables are damaged or of another version); "
                    "nothing is stored");
    // Every value stored now goes on; only the given ones change.
    Quovan::Record changes{{Quovan::URL_KEY, url},
                           {Quovan::PROFILE_KEY, profile},
                           {Quovan::PASSWORD_KEY, password},
                           {Quovan::LOGINMODE_KEY, Quovan::LOGINMODE_PASSWORD_VALUE}};
    if (mountPointGiven) changes[Quovan::MOUNTPOINT_KEY] = mountPoint;
    if (!Quovan::Util::storeChangedSettings(db, changes))
      return refuse("the sign-in could not be stored in " + path + "; the stored settings are kept");
  } catch (const wxSQLite3Exception& e) {
    return refuse("the settings file " + (path.empty() ? std::string("of this user") : path) +
                  " cannot be opened (" + utf8(e.GetMessage()) + "); nothing is stored");
  } catch (const Poco::Exception& e) {
    return refuse(e.displayText() + "; nothing is stored");
  } catch (const std::exception& e) {
    return refuse(std::string(e.what()) + "; nothing is stored");
  } catch (...) {
    return refuse("an unexpected failure; nothing is stored");
  }
  return 0;
}
