// Sending the log file on the server's request: a time-stamped copy of the
// log is uploaded into the folder the command names and then removed. The
// outcome is logged, and the activity says it once the upload ended: sent,
// or not sent and why. It runs off the main thread (the shell's
// ServerTasks), so a slow server holds no window.
//
// The log is read only as it is written (Platform::openOwnFile): a symbolic
// link, a hard link, a pipe or another user's file at its name is never
// read, and neither is any file but the one the process writes its log to
// (the same device and inode as the file it holds open), so nothing but the
// log itself can reach the server; such a log is not sent and the reason is
// logged.
#include "client/engine/Engine.h"

#include "client/engine/SafeName.h"
#include "client/settings/Settings.h"
#include "connector/Network.h"
#include "connector/UiText.h"
#include "platform/PrivateFiles.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <exception>

namespace {

// Removes the copy however the upload ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : m_path(std::move(path)) {}
  ~RemoveOnExit() {
    try {
      Poco::File copy(m_path);
      if (copy.exists()) copy.remove(false);
    } catch (const Poco::Exception& e) {
      Poco::Logger::get("pxwendrix").error("sendLogs Exception :  " + e.displayText());
    }
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string m_path;
};

}  // namespace

void Pexoria::sendLogs(const std::string& remoteFolder) {
  Poco::Logger& log = Poco::Logger::get("pxwendrix");
  // The log line as given; the activity line says it where the user looks.
  const auto notSent = [&](const std::string& why, const std::string& logLine) {
    log.error(logLine);
    insertActivityMessage(
        Quovan::fillText(PX_TR("The server asked for the log file; it could not be sent to %s: %s"), {remoteFolder, why}),
        Quovan::ACTIVITY_TYPE_ERROR);
  };
  try {
    const std::string folder = Quovan::Util::getAppSupportFolder("Pexoria", "Wendrix") + "data";
    const std::string baseName = Quovan::Util::logFileBaseName(_productName);
    const std::string logPath = folder + "/" + baseName + ".log";
    std::shared_ptr<Quovan::QuovanConnector> conn = connector();
    if (!conn) {
      notSent(PX_TR("not signed in"), "sendLogs Not signed in. Cannot send " + logPath);
      return;
    }
    const std::string stamp = Poco::DateTimeFormatter::format(Poco::Timestamp(), "%e%b%Y%H%M");
    const std::string copyPath = folder + "/" + baseName + "_" + stamp + ".log";
    std::string why;
    // Only the file the log channel holds open: another file put at the
    // log's name (after the log was moved away) is not the log.
    if (!Platform::copyOwnFile(logPath, copyPath, why, true)) {
      notSent(why, "sendLogs The log is not sent: " + why);
      return;
    }
    log.information("sendLogs Sending debug logs  " + copyPath + " ==> " + remoteFolder);
    RemoveOnExit removeCopy(copyPath);
    std::string error;
    Poco::Event cancel(Poco::Event::EVENT_AUTORESET);
    if (!conn->chunkedUploadFile(remoteFolder, copyPath, error, cancel, "explorer", LOG_UPLOAD_CHUNK_SIZE, "")) {
      notSent(error, "sendLogs The log could not be sent to " + remoteFolder + ": " + error);
      return;
    }
    log.information("sendLogs The log was sent to " + remoteFolder);
    insertActivityMessage(Quovan::fillText(PX_TR("The server asked for the log file; it was sent to %s"), {remoteFolder}),
                          Quovan::ACTIVITY_TYPE_DEFAULT);
  } catch (const std::exception& e) {
    notSent(e.what(), std::string("sendLogs Exception :  ") + e.what());
  } catch (...) {
    notSent("an unknown exception", "sendLogs Unknown Exception! ");
  }
}
