// Server-side lock and unlock of one file: a form POST each, answered by one
// "command" record. The reply is small and read whole (capped) before it is
// parsed. A refusal leaves the server's message as the last error; the last
// error is not cleared at the start. A web page (a portal's, a proxy's) is no
// answer, whatever it holds: a failure. A "no" that comes with a status other
// than 2xx, or that says the session is missing or expired, is no answer about
// the lock either: the caller learns that no answer came (Failed), not a
// refusal, since a lock asked for may then be held all the same. No exception
// leaves a call.
#include "connector/Network.h"

#include "connector/Constants.h"
#include "connector/TransferUtil.h"
#include "connector/WebPage.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

namespace Quovan {

namespace {
Poco::Logger& rootLog() { return Poco::Logger::get("root"); }
}  // namespace

QuovanConnector::ChangeResult QuovanConnector::lockCommand(const std::string& op, const std::string& command,
                                                          const std::string& body, const std::string& successLine) {
  ChangeResult outcome = ChangeResult::Failed;
  guardedCall(op, [&]() -> bool {
    if (!isAuthenticated()) {
      rootLog().error(op == "lockFile" ? "Not authenticated. Cannot lock file" : "Not authenticated. Cannot unlock file");
      return false;
    }
    auto session = openSession(getTimeouts().lock);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, command, Poco::Net::HTTPMessage::HTTP_1_1);
    createPostMessage(request, command);
    rootLog().trace(getServerURI() + command + " " + body);
    Poco::Net::HTTPResponse response;
    std::istream& in = sendForm(*session, request, body, response);
    const std::string text = readReplyBody(in, MAX_WHOLE_REPLY_BYTES);
    rootLog().trace(op + " : DATA = " + text);
    if (isWebPage(response.getStatus(), text)) {
      // A portal's or a proxy's page: no answer of the server's.
      rootLog().error(op + " : " + webPageText(response.getStatus()));
      return false;
    }
    const RecordList records = parseRecords(COMMAND_RECORD, text);
    std::string result, message;
    switch (judgeCommandReply(records, result, message)) {
      case CommandReply::Success:
        rootLog().trace(successLine);
        outcome = ChangeResult::Done;
        return true;
      case CommandReply::Refused: {
        setLastError(message);
        const int status = response.getStatus();
        if (status < 200 || status > 299 || saysSessionRefused(message)) {
          rootLog().error(op + " : no answer: HTTP status " + std::to_string(status) +
                          (message.empty() ? std::string() : " message: " + message));
          return false;
        }
        outcome = ChangeResult::Refused;
        return false;
      }
      case CommandReply::Unexpected:
        return false;
    }
    return false;
  });
  return outcome;
}

bool QuovanConnector::lockFile(const std::string& path, int lockFlag) {
  return lockRemoteFile(path, lockFlag) == ChangeResult::Done;
}

bool QuovanConnector::unlockFile(const std::string& path) { return unlockRemoteFile(path) == ChangeResult::Done; }

QuovanConnector::ChangeResult QuovanConnector::lockRemoteFile(const std::string& path, int lockFlag) {
  std::string body;
  appendField(body, "path", path);
  body += "&readlock=" + std::to_string(lockFlag);
  return lockCommand("lockFile", QUOVAN_LOCK_FILE_COMMAND, body, path + " : lock successful!");
}

QuovanConnector::ChangeResult QuovanConnector::unlockRemoteFile(const std::string& path) {
  std::string body;
  appendField(body, "path", path);
  return lockCommand("unlockFile", QUOVAN_UNLOCK_FILE_COMMAND, body, "Unlock successful!");
}

}  // namespace Quovan
