// Start-up of the application object, on the main thread, in a fixed order;
// start-up ends (OnInit returns false) at the first failed check.
//
// Design. The checks that need no configuration come first (single
// instance), then the files beside the program are read, logging is set up
// before anything logs, the merged settings replace the file's records, the
// platform checks run, the engine is created, translations loaded, windows
// created hidden, TLS set up, and finally the client either shows the
// sign-in window or signs in and mounts at once.
#include "client/shell/App.h"

#include "client/settings/Paths.h"
#include "client/shell/Checks.h"
#include "client/engine/Engine.h"
#include "client/engine/UiEvents.h"
#include "client/volume/RecoveredFolder.h"
#include "client/volume/Volume.h"
#include "client/settings/Settings.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "connector/UiText.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"

#include <wx/taskbar.h>
#include <wx/toplevel.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <vector>

namespace Quovan {

namespace {
Poco::Logger& logger() { return Poco::Logger::get("pxwendrix"); }

std::string valueOr(const RecordList& list, const std::string& key, const std::string& fallback) {
  if (list.empty() || !list[0]) return fallback;
  auto it = list[0]->find(key);
  return it == list[0]->end() ? fallback : it->second;
}
}  // namespace

bool MyApp::OnInit() {
  // 1-2: release and single instance.
  const std::string release = Platform::osRelease();
  const int major = Platform::osMajorVersion(release);
  // The duplicate box is told in the user's language: the translations and
  // the stored language are read for it (from the program's folder) before
  // it is shown; a start that goes on reads them again in their place below.
  const auto translationsForBox = [major] {
    setWorkingDirectoryToExePath(major);
    if (!gs_pomanager.addMasterPoVfs("translationsdc.zip", "core")) return;
    gs_pomanager.initLanguage(valueOr(Util::getAllSettings(false), CURRENT_LANGUAGE, ""));
  };
  if (!Checks::singleInstance(Checks::instanceLockPath(), translationsForBox)) return false;

  // 3-5: exit handler, Dock, working directory.
  std::atexit(pxfs_exit_handler);
  watchTermination();
  osxHideDock();
  setWorkingDirectoryToExePath(major);

  // 6-10: files beside the program, logging, merged settings.
  m_settings = Util::readXml(QUOVAN_CONFIG);
  loadCustomData();
  gAppName = Util::toUTF16String(m_productName);
  const std::string logProblem = Util::setupLogging(m_settings, m_productName);
  if (!logProblem.empty()) std::cerr << m_productName << ": " << logProblem << std::endl;
  m_settings = Util::getAllSettings(false);

  // 11-12: platform checks.
  logger().information(Platform::osName() + " Version = " + release + " Major version = " + std::to_string(major));
  if (!Checks::osVersion(major, Platform::minimumOsMajorVersion())) return false;
  if (!Checks::fuseLibrary(Platform::fuseLibraryPresent())) return false;
  if (!Checks::fuseVersion(Checks::installedFuseVersion(), Platform::requiredFuseVersion())) return false;

  // 13: nothing to work with.
  if (m_settings.empty()) {
    // A damaged settings database, and a data folder that cannot be used,
    // are logged and told as what they are; only otherwise is it the
    // configuration file.
    try {
      if (!Checks::settingsDatabase(Util::getDBPath())) return false;
    } catch (const Poco::Exception& e) {
      // The data folder cannot be used (another user's, or not creatable).
      Checks::settingsFolder(e.displayText());
      return false;
    }
    logger().error(" Missing or malformed config file!. Exiting");
    return false;
  }

  // 14: TLS and sign-in options.
  const std::string sslLevel = valueOr(m_settings, SSL_LEVEL, "TLSV1_CLIENT_USE");
  logger().information("SSL Level = " + sslLevel);
  const std::string sslVerify = valueOr(m_settings, SSL_VERIFY, "VERIFY_STRICT");
  const bool autoLogin = valueOr(m_settings, DISABLE_AUTO_LOGIN, "") != "1";
  logger().information("SSL Verify = " + sslVerify);

  // 15-16: engine, cache, translations.
  m_engine = Pexoria::Instance();
  PxVolume::Volume::attach(*m_engine);
  // Changes an earlier run could not send stay in the cache with their
  // journal entries; the next sign-in to their server sends them.
  std::vector<std::string> folderProblems;
  std::string notCleared;
  const bool recovered = !m_engine->clearCacheContents(Pexoria::CacheWipe::KeepUnsent, &notCleared).empty();
  if (!notCleared.empty()) folderProblems.push_back(fillText(PX_TR("The cache cannot be used: %s"), {notCleared}));
  // The recovery folder is the user's alone like the data and the cache
  // (it holds copies of their files): made owner-only now, not only at the
  // next recovery; a link in its place is refused.
  std::string recoveredProblem;
  if (!PxVolume::checkRecoveredFolder(Platform::appSupportFolder("Pexoria", "Wendrix"), recoveredProblem))
    folderProblems.push_back(fillText(PX_TR("The recovery folder cannot be used: %s"), {recoveredProblem}));
  const std::string language = m_engine->getLanguage();
  if (!gs_pomanager.addMasterPoVfs("translationsdc.zip", "core"))
    Poco::Logger::root().error("Failed to load translations PO Directory");
  gs_pomanager.initLanguage(language);

  // 17-18: windows, hidden; the mute switch.
  createWindows();
  watchDisplayLoss();
  // Said once more where the user looks: the notification shows once the
  // main loop runs.
  if (!logProblem.empty()) uiPostEvent(SHOW_NOTIFICATION, logProblem, 1);
  for (const std::string& problem : folderProblems) {
    logger().error("OnInit " + problem);
    m_engine->insertActivityMessage(problem, ACTIVITY_TYPE_ERROR);
    uiPostEvent(SHOW_NOTIFICATION, problem, 1);
  }
  if (recovered) openRecoveredFolder();
  g_muteMessages = m_engine->getMuteMessages();
  // Without a readable list of unsent changes the program still starts (the
  // volume refuses changes meanwhile), and says so.
  const std::string journalProblem = m_engine->journalProblem();
  if (!journalProblem.empty()) {
    logger().error("OnInit " + journalProblem);
    m_engine->insertActivityMessage(journalProblem, ACTIVITY_TYPE_ERROR);
    uiPostEvent(SHOW_NOTIFICATION, journalProblem, 1);
  }

  // 19: TLS; a failure is reported and start-up goes on (HTTPS sign-ins then
  // fail with the same reason).
  const auto sslFailed = [&](const std::string& why) {
    logger().error("OnInit Unable to initialize SSL engine :  " + why);
    m_engine->insertActivityMessage(fillText(PX_TR("%s Unable to initialize SSL engine :  %s"), {m_productName, why}),
                                    ACTIVITY_TYPE_ERROR);
  };
  try {
    QuovanConnector::initSSL(sslLevel, sslVerify, valueOr(m_settings, SSL_KEY_PASSPHRASE, ""));
  } catch (const Poco::Exception& e) {
    // The display text names the file and the reason; what() only the class.
    sslFailed(e.displayText());
  } catch (const std::exception& e) {
    sslFailed(e.what());
  } catch (...) {
    logger().error("OnInit Unable to initialize SSL engine! ");
    m_engine->insertActivityMessage(fillText(PX_TR("%s Unable to initialize SSL engine "), {m_productName}),
                                    ACTIVITY_TYPE_ERROR);
  }

  // 20: starting line.
  m_engine->insertActivityMessage(fillText(PX_TR("%s v%s Starting "), {m_productName, PX_CLIENT_VERSION}),
                                  ACTIVITY_TYPE_DEFAULT);
  logger().information("Product Name : " + m_productName + " v" + PX_CLIENT_VERSION);
  logger().information("Update URL : " + m_updateUrl);
  logger().information("Support URL : " + m_supportUrl);

  // 21: the command line.
  if (!wxAppConsoleBase::OnInit()) return false;

  // 22: a status-bar application wants a status bar. Many desktops here
  // have none (or only through an extension); the client then goes on
  // without the icon: the sign-in window, notifications and the volume work
  // all the same.
  if (!wxTaskBarIconBase::IsAvailable()) {
    logger().warning("OnInit There appears to be no system tray support in your current environment");
  }

  // 23: the update check (the engine never enables it).
  if (m_engine->isAutoCheckForUpdatesEnabled()) checkForUpdates(true);

  // 24: sign in and mount at once, or ask.
  bool showSignIn = m_engine->isConfigEmpty() || !autoLogin;
  if (!showSignIn) showSignIn = !setupDrive();
  if (showSignIn) {
    if (wxWindow* dialog = getDialog()) {
      auto* tlw = dynamic_cast<wxTopLevelWindow*>(dialog);
      if (tlw) tlw->Iconize(false);
      dialog->SetFocus();
      dialog->Raise();
      dialog->Show(true);
    }
  }
  return true;
}

}  // namespace Quovan
