// Start-up checks. They run on the main thread before the engine exists and
// before the translation catalogue is loaded, so the lookups hand the texts
// back unchanged unless a catalogue was loaded earlier.
#include "client/shell/Checks.h"

#include "client/shell/App.h"
#include "client/settings/Database.h"
#include "client/settings/Paths.h"
#include "connector/DefaultCfg.h"
#include "connector/UiText.h"
#include "platform/PrivateFiles.h"
#include "platform/SingleInstance.h"
#include "platform/SystemInfo.h"

#include <wx/msgdlg.h>
#include <wx/wxsqlite3.h>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace Quovan {
namespace Checks {

namespace {
wxString tr(const std::string& text) { return wxString::FromUTF8(gs_pomanager.getTranslation(text).c_str()); }

void openInstallHelp() { pxOpenWebAddress(FUSE_INSTALL_HELP_URL); }
}  // namespace

std::string instanceLockPath() {
  // In the data folder whose cache and list of unsent changes the lock
  // guards, and nowhere else: a copy started from cron, ssh or a service
  // (no session runtime folder, or another one) finds the same file as the
  // copy of the desktop session, and so does every copy that would use
  // this cache.
  const std::string data = Util::getAppSupportFolder("Pexoria", "Wendrix") + "data";
  std::string error;
  if (!Platform::ensureOwnFolder(data, error)) {
    // No lock in a folder that is not ours (a link in its place is never
    // followed): the check is skipped, and the settings in that folder are
    // refused with the reason later in the start.
    std::fprintf(stderr, "instanceLockPath : %s\n", error.c_str());
    return std::string();
  }
  return data + "/pxfs.pid";
}

bool singleInstance(const std::string& lockPath, const std::function<void()>& beforeBox) {
  if (lockPath.empty()) return true;  // no folder to hold the lock (said by instanceLockPath)
  std::string error;
  switch (Platform::acquireInstanceLock(lockPath, error)) {
    case Platform::InstanceLock::HeldByOther:
      // Said where a copy started without a desktop (cron, ssh) is read too.
      std::fprintf(stderr, "single instance check: another copy holds %s\n", lockPath.c_str());
      if (beforeBox) beforeBox();
      pxMessageBox(tr("Another instance of the drive is already running! Exit that first before launching"),
                   tr("Duplicate Instance running"), wxOK | wxICON_ERROR);
      return false;
    case Platform::InstanceLock::Unavailable:
      // Without the lock a second copy could start and clear the cache of
      // the mounted first one: the start stops with the reason. Logging is
      // not set up yet; standard error and the box are all there is.
      std::fprintf(stderr, "single instance check: cannot lock %s: %s\n", lockPath.c_str(), error.c_str());
      if (beforeBox) beforeBox();
      pxMessageBox(wxString::FromUTF8(gs_pomanager
                                          .getShownTranslation(fillText(
                                              PX_TR("The program cannot start: the lock file %s, which makes sure "
                                                    "that no other copy of it runs, cannot be made (%s)."),
                                              {lockPath, error}))
                                          .c_str()),
                   tr("The Program Cannot Start"), wxOK | wxICON_ERROR);
      return false;
    case Platform::InstanceLock::Acquired:
      break;
  }
  return true;
}

bool osVersion(int major, int minimum) {
  if (major != 0 && major < minimum) {
    // Named as the system names itself ("Linux"), with the versions.
    const std::string text =
        fillText(PX_TR("This program needs %s version %s or later; this computer runs version %s"),
                 {Platform::osName(), std::to_string(minimum), std::to_string(major)});
    Poco::Logger::get("pxwendrix").error("osVersion : " + text);
    pxMessageBox(wxString::FromUTF8(gs_pomanager.getShownTranslation(text).c_str()), tr("OS Version Not Supported"),
                 wxOK | wxICON_ERROR);
    return false;
  }
  return true;
}

// Texts name the platform's FUSE implementation; the ids keep a placeholder
// so that one catalogue entry serves every platform.
wxString withFuse(const std::string& id, const std::string& version = std::string()) {
  wxString text = tr(id);
  text.Replace("{fuse}", wxString::FromUTF8(Platform::fuseProductName().c_str()));
  text.Replace("{version}", wxString::FromUTF8(version.c_str()));
  return text;
}

bool fuseLibrary(bool present) {
  if (present) return true;
  int answer = pxMessageBox(
      withFuse("The {fuse} library is required for this application to function. Press YES to launch the "
               "installation help"),
      tr("Notice"), wxYES_NO | wxICON_QUESTION);
  if (answer == wxYES) openInstallHelp();
  return false;
}

bool fuseVersion(const std::string& installed, const std::string& required) {
  if (installed.empty() || installed == required) return true;
  int answer = pxMessageBox(withFuse("This requires {fuse} {version}. Press YES to launch the installation help", required),
                            withFuse("{fuse} Version Not Supported"), wxYES_NO | wxICON_QUESTION);
  if (answer == wxYES) {
    openInstallHelp();
    return false;
  }
  return true;
}

bool settingsDatabase(const std::string& path) {
  if (!Poco::File(path).exists()) return true;
  std::string problem;
  try {
    FsDB db;
    db.openDB(path, "");
    db.closeDB();
  } catch (const wxSQLite3Exception& e) {
    problem = std::string(e.GetMessage().utf8_str());
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem.empty()) return true;
  Poco::Logger::get("pxwendrix").error("settingsDatabase : " + path + " cannot be read: " + problem);
  // The file holds the user's settings and stored sign-in: it is left as it
  // is, for the user to keep, repair or move away.
  pxMessageBox(tr("The settings database cannot be read, so the program cannot start:") + "\n" +
                   wxString::FromUTF8(path.c_str()) + "\n(" + wxString::FromUTF8(problem.c_str()) + ")\n\n" +
                   tr("The file is kept as it is. Move it away to start with fresh settings."),
               tr("Settings Not Readable"), wxOK | wxICON_ERROR);
  return false;
}

void settingsFolder(const std::string& problem) {
  Poco::Logger::get("pxwendrix").error("settingsFolder : " + problem);
  pxMessageBox(tr("The settings folder cannot be used, so the program cannot start:") + "\n" +
                   wxString::FromUTF8(gs_pomanager.getShownTranslation(problem).c_str()),
               tr("Settings Not Readable"), wxOK | wxICON_ERROR);
}

std::string installedFuseVersion() {
  const std::string plist = Platform::fusePropertyListPath();
  if (plist.empty()) return Platform::installedFuseVersion();
  const std::map<std::string, std::string> properties = Util::getOSXFusePlist(plist);
  auto it = properties.find("CFBundleVersion");
  return it == properties.end() ? std::string() : it->second;
}

}  // namespace Checks

namespace Util {

std::map<std::string, std::string> getOSXFusePlist(const std::string& path) {
  Poco::Logger& log = Poco::Logger::root();
  std::map<std::string, std::string> properties;
  try {
    if (!Poco::File(path).exists()) {
      log.error("getOSXFusePlist PLIST Path " + path + " does not exist");
      return properties;
    }
    PLISTHandler handler(properties);
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setContentHandler(&handler);
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&handler));
    Poco::FileInputStream in(path);
    Poco::XML::InputSource source(in);
    parser.parse(&source);
    log.information("===================== OSXFUSE PLIST ========================");
    for (const auto& kv : properties) log.information(kv.first + " : " + kv.second);
    log.information("=============================================================");
  } catch (...) {
    log.error("getOSXFusePlist Failed parsing OSX Plist ");
  }
  return properties;
}

}  // namespace Util
}  // namespace Quovan
