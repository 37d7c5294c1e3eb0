// Remote-management commands and the update prompt.
//
// Design. The engine fetches and acknowledges the commands (and hands out
// those kept at sign-in first) off the main thread (ServerTasks.h, or the
// sign-in's thread); here, on the main thread, they are carried out in list
// order. The log upload a command orders and the update check run off the
// main thread too; the log uploads one after the other (one ordered while
// another runs waits for it), the update prompt's boxes once the check
// ended. A block or wipe command ends the process through unMountAndExit
// after its notice, so the commands after it never run. Boxes go through
// pxMessageBox and opening through pxOpen, so tests can record them.
#include "client/shell/App.h"
#include "client/shell/ServerTasks.h"
#include "client/shell/WaitNotice.h"

#include "client/engine/Engine.h"
#include "client/settings/Settings.h"
#include "connector/CallBudget.h"
#include "connector/Constants.h"
#include "connector/XmlParser.h"
#include "connector/UiText.h"

#include <wx/msgdlg.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <chrono>
#include <memory>

namespace Quovan {

namespace {
Poco::Logger& logger() { return Poco::Logger::get("pxwendrix"); }

std::string fieldOf(const Record& rec, const std::string& key) {
  auto it = rec.find(key);
  return it == rec.end() ? std::string() : it->second;
}

// A clear the block or the wipe ordered that left the cache (or part of it)
// in place: said, never passed over as done.
void cacheNotCleared(const std::string& text, const wxString& title) {
  logger().error("processRmcCommands " + text);
  pxMessageBox(wxString::FromUTF8(gs_pomanager.getShownTranslation(text).c_str()), title, wxOK | wxICON_ERROR);
}
}  // namespace

void MyApp::processRmcCommands() {
  if (exitBegun()) return;  // the process is ending: the commands wait for the next run
  // Collected off the main thread (a server call); carried out here once
  // they came. A poll asked for while one runs is the same poll.
  auto commands = std::make_shared<RecordList>();
  Pexoria* engine = m_engine;
  ServerTasks::start(
      ServerTasks::Kind::CommandPoll, [engine, commands] { engine->getRmcCommands(*commands); },
      [this, commands] { executeRmcCommands(*commands); });
}

void MyApp::sendLogs(const std::string& remoteFolder) {
  // An upload of its own, off the main thread: the windows go on answering
  // while it runs, and the exit ends it. Each one ordered is made: one
  // ordered while another runs (the same batch, a later poll) waits for it.
  // Only past LOG_UPLOADS_WAITING waiting (a server that orders without
  // end) is one not made, and that is said. The activity says what became
  // of each once its upload ended (the engine's sendLogs).
  Pexoria* engine = m_engine;
  if (ServerTasks::enqueue(ServerTasks::Kind::LogUpload, [engine, remoteFolder] { engine->sendLogs(remoteFolder); },
                           {}, LOG_UPLOADS_WAITING)) {
    logger().information("processRmcCommands : the log file is to be sent to " + remoteFolder);
    return;
  }
  if (exitBegun()) return;
  const std::string text = fillText(PX_TR("The server asked for the log file again while %s uploads of it wait; "
                                          "the one to %s is not made"),
                                    {std::to_string(ServerTasks::waiting(ServerTasks::Kind::LogUpload)), remoteFolder});
  logger().error("processRmcCommands : " + text);
  m_engine->insertActivityMessage(text, ACTIVITY_TYPE_DEFAULT);
}

void MyApp::executeRmcCommands(const RecordList& commands) {
  if (exitBegun()) return;  // the process is ending: the commands wait for the next run
  const std::string url = m_engine->getURL();
  // The product alone as the title, so a title bar shows it whole; the
  // server the command came from on the message's last line.
  const wxString title = wxString::FromUTF8(m_productName.c_str());
  auto fromServer = [&url](const std::string& text) { return wxString::FromUTF8((text + "\n\n" + url).c_str()); };
  // The client's own notices in the chosen language.
  auto ownNotice = [&fromServer](const std::string& text) { return fromServer(gs_pomanager.getShownTranslation(text)); };

  for (const RecordPtr& ptr : commands) {
    if (!ptr) continue;
    const Record command = *ptr;
    const std::string id = fieldOf(command, RMC_COMMAND_ID_KEY);
    if (id == RMC_DISPLAY_MESSAGE_KEY) {
      pxMessageBox(fromServer(fieldOf(command, MESSAGE_KEY)), title, wxOK | wxICON_INFORMATION);
    } else if (id == RMC_LOGIN_BLOCKED_KEY) {
      pxMessageBox(ownNotice(PX_TR("Admin has blocked client. Exiting.")), title, wxOK | wxICON_INFORMATION);
      unMount();
      // A block ends the client, not the user's work: unsent changes are
      // sent, or kept in the recovery folder, and the user is told where.
      // Off the main thread, as every clear that sends (a clear that could
      // not run leaves them to the exit's, which keeps them in place).
      std::string kept, notCleared;
      clearCacheWaiting(kept, notCleared);
      if (!kept.empty()) {
        const std::string text = fillText(PX_TR("Changes that could not be uploaded were kept in %s"), {kept});
        pxMessageBox(wxString::FromUTF8(gs_pomanager.getShownTranslation(text).c_str()), title,
                     wxOK | wxICON_INFORMATION);
        openRecoveredFolder();
      }
      if (!notCleared.empty()) cacheNotCleared(fillText(PX_TR("The cached data was not cleared: %s"), {notCleared}), title);
      unMountAndExit();
    } else if (id == RMC_WIPE_AND_ABORT_LOGIN_KEY) {
      pxMessageBox(ownNotice(PX_TR("Admin has blocked and issued remote wipe on this client. Removing cached data and "
                                   "exiting.")),
                   title, wxOK | wxICON_INFORMATION);
      remoteWipe("Remote wipe command");
      unMountAndExit();
    } else if (id == RMC_SEND_LOGS) {
      sendLogs(fieldOf(command, RMC_PAYLOAD_KEY));
    } else if (id == RMC_APPLY_CONFIG) {
      bool whole = false;
      RecordList config = Util::parseXml(fieldOf(command, RMC_PAYLOAD_KEY), "wendrixcfg", &whole);
      if (!whole) {
        // A cut or malformed payload: nothing of it is applied, and nothing
        // is reported as processed.
        logger().error("processRmcCommands : The configuration from the server could not be read; nothing of it "
                       "is applied");
        continue;
      }
      const std::string rule(47, '-');
      logger().information("processRmcCommands :  Received Config Data from Server ");
      logger().information(rule);
      Util::printXmlData(config);
      logger().information(rule);
      m_engine->applyConfig(config, getTranslationLanguages());
    }
  }
}

void MyApp::remoteWipe(const std::string& reason) {
  const wxString title = wxString::FromUTF8(m_productName.c_str());
  unMount();
  // The wipe discards unsent changes on purpose: the user is told which.
  std::vector<std::string> discarded;
  const std::string notRemoved = m_engine->discardCacheContents(reason, &discarded);
  if (!discarded.empty())
    pxMessageBox(wxString::FromUTF8(gs_pomanager.getShownTranslation(Pexoria::discardedNotice(discarded)).c_str()),
                 title, wxOK | wxICON_WARNING);
  if (!notRemoved.empty()) cacheNotCleared(fillText(PX_TR("The cached data was not removed: %s"), {notRemoved}), title);
}

namespace {

// The update check's wait notice on screen (main thread only; null: none).
WaitNotice* g_updateNotice = nullptr;

// What the update check found (written by its task, read once it ended).
struct UpdateFound {
  bool newer = false;
  std::string downloadUrl;
  std::string failure;
  bool cancelled = false;  // main thread
};

}  // namespace

bool MyApp::checkForUpdates(bool reportUpToDate) {
  if (ServerTasks::running(ServerTasks::Kind::UpdateCheck)) {
    // The check in progress is what the user asked about.
    if (g_updateNotice) g_updateNotice->Raise();
    return true;
  }
  // Fetched off the main thread, within the fetch's own limit; the notice
  // says what is waited on, and its Cancel ends the wait at once.
  auto found = std::make_shared<UpdateFound>();
  Pexoria* engine = m_engine;
  const std::string address = m_updateUrl;
  const bool started = ServerTasks::start(
      ServerTasks::Kind::UpdateCheck,
      [engine, address, found] { found->newer = engine->checkForUpdates(address, found->downloadUrl, found->failure); },
      [this, found, reportUpToDate] {
        if (g_updateNotice) {
          g_updateNotice->Destroy();
          g_updateNotice = nullptr;
        }
        if (!found->cancelled) showUpdateAnswer(found->newer, found->downloadUrl, found->failure, reportUpToDate);
      });
  if (started && ServerTasks::running(ServerTasks::Kind::UpdateCheck)) {
    g_updateNotice = new WaitNotice(gs_pomanager.getTranslation(PX_TR("Checking for updates...")), UPDATE_NOTICE_NAME,
                                    [found] {
                                      found->cancelled = true;
                                      ServerTasks::cancel(ServerTasks::Kind::UpdateCheck);
                                    });
    const std::chrono::milliseconds whole = CallBudget::limit() + CallBudget::GRACE;
    g_updateNotice->countDown(std::chrono::steady_clock::now() + whole, whole);
  }
  return true;
}

void MyApp::showUpdateAnswer(bool newer, const std::string& downloadUrl, const std::string& failure,
                             bool reportUpToDate) {
  if (newer) {
    int answer = pxMessageBox(getTranslation("A newer version is now available. Updating is highly recommended. "
                                             "Download the new version and exit now?"),
                              wxString(gAppName.c_str()), wxYES_NO | wxICON_QUESTION);
    if (answer == wxYES) {
      pxOpenWebAddress(downloadUrl);
      onExit();
    }
  } else if (!failure.empty()) {
    // No answer is not "up to date"; the automatic check only logs it.
    if (reportUpToDate)
      pxMessageBox(getTranslation("Could not check for updates: ") +
                       wxString::FromUTF8(gs_pomanager.getShownTranslation(failure).c_str()),
                   getTranslation("Check for Updates"), wxOK | wxICON_ERROR);
  } else if (reportUpToDate) {
    pxMessageBox(getTranslation("You are already running the latest version"), getTranslation("No Updates Available"),
                 wxOK);
  }
}

namespace Util {

RecordList parseXml(std::string xml, std::string recordName, bool* whole) {
  if (whole != nullptr) *whole = false;
  QuovanXmlHandler handler(recordName);
  try {
    parseXmlText(handler, xml);
    // A field that cannot be read is left out; every other one is applied.
    if (const std::size_t unreadable = handler.unreadableCount())
      Poco::Logger::get("root").error("parseXml : " + std::to_string(unreadable) +
                                      (unreadable == 1 ? " field" : " fields") +
                                      " cannot be read (not UTF-8, or a character XML does not allow) and " +
                                      (unreadable == 1 ? "is" : "are") + " left out");
    if (whole != nullptr) *whole = true;
    return handler.getParsedData();
  } catch (const Poco::Exception& e) {
    Poco::Logger::get("root").error(e.displayText());
  }
  return RecordList();
}

}  // namespace Util
}  // namespace Quovan
