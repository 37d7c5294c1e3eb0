// The explorer commands: delete, rename-or-move, copy, create folder, exists
// and rename-in-folder. Each is one form POST answered by one "command"
// record; each empties the last error when it starts, and a refusal leaves the
// server's message there (rename-in-folder excepted). The exists command
// also tells "absent" (the server answered no) from "failed" (no usable
// answer), so that a caller deciding on it can fail closed.
// A "no" that comes with a status other than 2xx, or that says the session is
// missing or expired, is no answer about the path: it is Failed, never a
// refusal (an expired session must not make an existing file look absent).
// A change the server forbids (403) is Refused. A web page (a portal's, a
// proxy's) is no answer, whatever it holds: Failed.
// No exception leaves a call.
#include "connector/Network.h"

#include "connector/CallClock.h"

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

bool QuovanConnector::saysSessionRefused(const std::string& message) {
  std::string lower;
  for (char c : message) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("not signed in") != std::string::npos || lower.find("session expired") != std::string::npos ||
         lower.find("not authenticated") != std::string::npos;
}

QuovanConnector::CommandOutcome QuovanConnector::explorerCommand(const ExplorerCall& call) {
  getLastError();  // every command starts with an empty last error
  CommandOutcome outcome = CommandOutcome::Failed;
  guardedCall(call.op, [&]() -> bool {
    if (!isAuthenticated()) {
      rootLog().error(call.notSignedIn);
      return false;
    }
    auto session = openKeptSession(call.timeout);
    if (Watched* watched = watchedOf(*session)) watched->setSubject(call.folder);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, call.command,
                                   call.http10 ? Poco::Net::HTTPMessage::HTTP_1_0 : Poco::Net::HTTPMessage::HTTP_1_1);
    createPostMessage(request, call.command);
    rootLog().trace(getServerURI() + call.command + " " + call.body);
    Poco::Net::HTTPResponse response;
    std::istream& in = sendForm(*session, request, call.body, response);
    rootLog().trace(std::to_string(response.getStatus()) + " " + response.getReason());
    const std::string replyBody = readReplyBody(in, MAX_WHOLE_REPLY_BYTES);
    keepSession(std::move(session));
    // A web page (a sign-in portal's, a proxy's) is no answer of the
    // server's, whatever it holds: neither a success nor a refusal.
    if (isWebPage(response.getStatus(), replyBody)) {
      rootLog().error(call.op + " : no answer: " + webPageText(response.getStatus()));
      return false;
    }
    // "Forbidden" to a change is the server's refusal of it, not a lost
    // answer, whatever its body; a question it forbids (exists) stays
    // unanswered.
    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_FORBIDDEN && !call.messageDecides) {
      std::string result, message;
      try {
        judgeCommandReply(parseRecords(COMMAND_RECORD, replyBody), result, message);
      } catch (const Poco::Exception&) {
        message.clear();
      }
      if (!saysSessionRefused(message)) {
        rootLog().error(call.refusalHead + " HTTP status 403" + (message.empty() ? std::string() : " message: " + message));
        if (call.setsLastError) setLastError(message.empty() ? std::string("Forbidden") : message);
        outcome = CommandOutcome::Refused;
        return false;
      }
    }
    const RecordList records = parseRecords(COMMAND_RECORD, replyBody);
    std::string result, message;
    const CommandReply judged = judgeCommandReply(records, result, message);
    const int status = response.getStatus();
    const std::string& decisive = call.messageDecides ? message : result;
    if (decisive != SUCCESS_VALUE && (status < 200 || status > 299 || saysSessionRefused(message))) {
      rootLog().error(call.op + " : no answer: HTTP status " + std::to_string(status) +
                      (message.empty() ? std::string() : " message: " + message));
      // Not the server's refusal: its words are kept as those of a failure.
      if (call.setsLastError && !message.empty()) setLastError("Failed: " + message);
      return false;
    }
    if (judged == CommandReply::Unexpected) {
      rootLog().error("Unexpected XML response. More than the expected records received!");
      return false;
    }
    if (decisive == SUCCESS_VALUE) {
      rootLog().trace(call.successLine);
      outcome = CommandOutcome::Done;
      return true;
    }
    const std::string line = call.refusalHead + " result=" + result + " message: " + message;
    if (call.refusalIsError)
      rootLog().error(line);
    else
      rootLog().trace(line);
    if (call.setsLastError) setLastError(message);
    outcome = CommandOutcome::Refused;
    return false;
  });
  return outcome;
}

bool QuovanConnector::deleteRemoteFile(const std::string& folder, const std::string& name) {
  return deleteRemoteEntry(folder, name) == ChangeResult::Done;
}

QuovanConnector::ChangeResult QuovanConnector::deleteRemoteEntry(const std::string& folder, const std::string& name) {
  ExplorerCall call;
  call.op = "deleteRemoteFile";
  call.command = QUOVAN_DELETE_COMMAND;
  call.folder = folder;
  appendField(call.body, "path", folder);
  appendField(call.body, "name", name);
  call.timeout = getTimeouts().explorer;
  call.notSignedIn = "Not authenticated. Cannot get delete remote file";
  call.successLine = "Delete of file " + name + " in folder " + folder + " Successful!";
  call.refusalHead = "deleteRemoteFile: Delete failed. ";
  switch (explorerCommand(call)) {
    case CommandOutcome::Done:
      return ChangeResult::Done;
    case CommandOutcome::Refused:
      return ChangeResult::Refused;
    case CommandOutcome::Failed:
      break;
  }
  return ChangeResult::Failed;
}

bool QuovanConnector::renameOrMoveRemoteFile(const std::string& oldPath, const std::string& newPath, bool overwrite) {
  ExplorerCall call;
  call.op = "renameOrMoveRemoteFile";
  call.command = QUOVAN_RENAME_COMMAND;
  appendField(call.body, "fromname", oldPath);
  appendField(call.body, "toname", newPath);
  if (overwrite) call.body += "&overwrite=1";
  call.timeout = getTimeouts().explorer;
  call.notSignedIn = "Not authenticated. Cannot rename or move file";
  call.successLine = "Rename or Move of File " + oldPath + " to " + newPath + " Successful!";
  call.refusalHead = "renameOrMoveRemoteFile: Rename or Move failed. ";
  return explorerCommand(call) == CommandOutcome::Done;
}

bool QuovanConnector::copyRemoteFile(const std::string& folder, const std::string& name,
                                     const std::string& destination) {
  ExplorerCall call;
  call.op = "copyRemoteFile";
  call.command = QUOVAN_COPYFILE_COMMAND;
  appendField(call.body, "path", folder);
  appendField(call.body, "name", name);
  appendField(call.body, "copyto", destination);
  call.timeout = getTimeouts().explorer;
  call.notSignedIn = "Not authenticated. Cannot copy file";
  call.successLine = "Copy  File " + name + " in folder " + folder + " to " + destination + " Successful!";
  call.refusalHead = "copyRemoteFile: Copy failed. ";
  call.refusalIsError = false;
  return explorerCommand(call) == CommandOutcome::Done;
}

bool QuovanConnector::createRemoteFolder(const std::string& name, const std::string& parent, bool* refused) {
  ExplorerCall call;
  call.op = "createRemoteFolder";
  call.command = QUOVAN_CREATEFOLDER_COMMAND;
  call.folder = parent;
  appendField(call.body, "path", parent);
  appendField(call.body, "name", name);
  call.timeout = getTimeouts().explorer;
  call.notSignedIn = "Not authenticated. Cannot create remote folder";
  call.successLine = "Folder " + name + " in Path " + parent + " create Successful!";
  call.refusalHead = "createRemoteFolder: Folder create failed. ";
  // A folder that exists already is what `mkdir -p` expects; the caller
  // asks what the refusal meant and logs a real failure itself.
  call.refusalIsError = false;
  const CommandOutcome outcome = explorerCommand(call);
  if (refused) *refused = outcome == CommandOutcome::Refused;
  return outcome == CommandOutcome::Done;
}

QuovanConnector::PathState QuovanConnector::remotePathState(const std::string& path) {
  ExplorerCall call;
  call.op = "remoteFileExists";
  call.command = QUOVAN_PATHEXISTS_COMMAND;
  appendField(call.body, "file", path);
  call.timeout = getTimeouts().explorer;
  call.notSignedIn = "remoteFileExists : Not authenticated. Cannot test whether a remote path exists";
  call.successLine = "Remote " + path + " Exists!";
  call.refusalHead = "remoteFileExists: Remote Path Doesn't Exist. " + path;
  call.messageDecides = true;
  // "No such path" is an answer (a free name, a file gone), not a failure.
  call.refusalIsError = false;
  switch (explorerCommand(call)) {
    case CommandOutcome::Done:
      return PathState::Exists;
    case CommandOutcome::Refused:
      return PathState::Absent;
    case CommandOutcome::Failed:
      break;
  }
  return PathState::Failed;
}

bool QuovanConnector::remoteFileExists(const std::string& path) { return remotePathState(path) == PathState::Exists; }

bool QuovanConnector::renameRemoteFile(const std::string& folder, const std::string& name,
                                       const std::string& newName) {
  ExplorerCall call;
  call.op = "renameRemoteFile";
  call.command = QUOVAN_RENAME_FILE_COMMAND;
  appendField(call.body, "path", folder);
  appendField(call.body, "name", name);
  appendField(call.body, "newname", newName);
  call.timeout = getTimeouts().renameFile;
  call.http10 = true;
  call.notSignedIn = "Not authenticated. Cannot rename or move file";
  call.successLine = "Rename Item Successful!";
  call.refusalHead = "Rename Item failed. ";
  call.refusalIsError = false;
  call.setsLastError = false;
  return explorerCommand(call) == CommandOutcome::Done;
}

}  // namespace Quovan
