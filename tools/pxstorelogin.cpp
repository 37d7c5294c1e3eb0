// Stores a sign-in in the client's settings database the way the sign-in
// window does (server address, profile, mount point, the password encrypted),
// so the client signs in and mounts at its next start without a window. For
// demos and local runs: the password is read from standard input (first
// line), never from the command line.
//
//   echo secret | pxstorelogin --url http://127.0.0.1:8080 --profile alice [--mountpoint DIR]
//
// The database is the one of the current user (HOME / XDG_DATA_HOME).
#include "client/settings/Settings.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"

#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  std::string url, profile, mountPoint;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--url") url = argv[i + 1];
    else if (opt == "--profile") profile = argv[i + 1];
    else if (opt == "--mountpoint") mountPoint = argv[i + 1];
    else {
      std::cerr << "unknown option " << opt << "\n";
      return 2;
    }
  }
  if (url.empty() || profile.empty()) {
    std::cerr << "usage: pxstorelogin --url URL --profile NAME [--mountpoint DIR] < password\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  try {
    auto db = std::make_shared<Quovan::FsDB>();
    db->openDB(Quovan::Util::getDBPath(), "");
    auto record = std::make_shared<Quovan::Record>();
    (*record)[Quovan::URL_KEY] = url;
    (*record)[Quovan::PROFILE_KEY] = profile;
    (*record)[Quovan::PASSWORD_KEY] = password;
    (*record)[Quovan::LOGINMODE_KEY] = Quovan::LOGINMODE_PASSWORD_VALUE;
    if (!mountPoint.empty()) (*record)[Quovan::MOUNTPOINT_KEY] = mountPoint;
    if (!Quovan::Util::setSettings(db, Quovan::RecordList{record})) {
      std::cerr << "pxstorelogin: the sign-in could not be stored\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "pxstorelogin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
