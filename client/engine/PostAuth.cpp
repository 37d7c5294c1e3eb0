// What happens after the server accepted the credentials: the server status,
// the checks that the server fits (kind, API level, usable names) and the
// remote-management exchange at sign-in. Only when the checks pass does the
// sign-in count (`_authenticated`). An exchange that fails refuses it, the
// fetch as much as the acknowledgement: a block or wipe the administrator
// queued is never passed by because one call failed.
//
// The status is fetched into a list of this sign-in alone and published,
// with the sign-in's whole session, only when the sign-in succeeded: the
// volume never sees a half-filled list, and a refused or failed sign-in
// leaves the session in force (and a volume mounted with it) untouched.
// "Logged into" is an activity line here; the user is told by the shell once
// the drive is mounted.
#include "client/engine/Engine.h"
#include "connector/UiText.h"
#include "platform/ThreadSafety.h"

#include "client/engine/SafeName.h"
#include "client/engine/UiEvents.h"
#include "client/settings/Database.h"
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/Logger.h>

#include <boost/lexical_cast.hpp>

namespace {

Poco::Logger& engineLog() { return Poco::Logger::get("pxwendrix"); }

Quovan::RecordPtr firstRecord(const Quovan::RecordList& list) { return list.empty() ? nullptr : list[0]; }

// A server-supplied name that the volume turns into a path: empty is allowed
// where the volume has a default, anything else must be one component.
bool optionalNameIsSafe(const Quovan::Record& status, const std::string& key) {
  auto it = status.find(key);
  return it == status.end() || it->second.empty() || Quovan::Util::isSinglePathComponent(it->second);
}

bool statusIsCloud(const Quovan::RecordPtr& status) {
  if (!status) {
    engineLog().error("Server status not found!");
    return false;
  }
  auto it = status->find(Quovan::OS_KEY);
  if (it != status->end() && it->second == Quovan::QUOVAN_CLOUD_VALUE) return true;
  engineLog().error("Server kind is " + (it == status->end() ? std::string("not given") : "\"" + it->second + "\"") +
                    ", not \"" + Quovan::QUOVAN_CLOUD_VALUE + "\": this client does not sign in to it");
  return false;
}

bool statusHasValidApiLevel(const Quovan::RecordPtr& status) {
  if (!status) {
    engineLog().error("Server status not found!");
    return false;
  }
  auto it = status->find(Quovan::API_LEVEL_KEY);
  int level = 0;
  try {
    level = boost::lexical_cast<int>(it == status->end() ? std::string() : it->second);
  } catch (const boost::bad_lexical_cast&) {
    engineLog().error("isValidApiLevel Exception casting data! ");
    return false;
  }
  if (level >= 2) return true;
  engineLog().error(" Server API level is " + std::to_string(level) +
                    " .This build requires level 2 or higher. Update the server to latest level");
  return false;
}

}  // namespace

void Pexoria::refuseSignIn(const std::string& activity) {
  _authenticated = false;
  insertActivityMessage(activity, Quovan::ACTIVITY_TYPE_DEFAULT);
}

void Pexoria::postAuthFlow(std::string& message) {
  std::shared_ptr<Quovan::QuovanConnector> conn = signInConnector();
  if (!conn) {
    engineLog().error("postAuthFlow : No connection");
    return;
  }
  const PendingSignIn signIn = pendingSignIn();
  const bool pending = signIn.connector == conn;
  const std::string url = pending ? signIn.url : getURL();
  const std::string profile = pending ? signIn.profile : getProfile();
  insertActivityMessage(Quovan::fillText(PX_TR("Logged into %s (%s)"), {url, profile}), Quovan::ACTIVITY_TYPE_DEFAULT);
  engineLog().information("postAuthFlow Authentication succeeded ");

  // The credentials (and a code) were accepted: a status that cannot be
  // read is said as such, not as a refused sign-in.
  const char* const STATUS_NOT_READ =
      PX_TR("The server accepted the sign-in, but its status could not be read. Try again in a while; if it keeps "
            "failing, the server's administrator can see why in the server's log.");
  Quovan::RecordList status;
  if (!conn->getServerStatus(status, true)) {
    engineLog().error("postAuthFlow : Error getting server status! ");
    insertActivityMessage(PX_TR("Error getting server status"), Quovan::ACTIVITY_TYPE_DEFAULT);
    message = STATUS_NOT_READ;
    return;
  }
  if (status.empty() || !status[0]) {
    engineLog().error("postAuthFlow : Empty server status received! ");
    insertActivityMessage(PX_TR("Empty server status received"), Quovan::ACTIVITY_TYPE_DEFAULT);
    message = STATUS_NOT_READ;
    return;
  }
  const Quovan::Record& record = *status[0];

  // The checks read this sign-in's own status; it is published only when
  // the server passed them.
  if (!statusIsCloud(status[0])) {
    message = PX_TR("This client can only be used with Pexoria server!. Aborting connection");
    refuseSignIn(message);
    return;
  }
  if (!statusHasValidApiLevel(status[0])) {
    message = PX_TR(
        "Server level is old and is not compatible with this client. Please update your server!. Aborting "
        "connection");
    refuseSignIn(message);
    return;
  }

  // The profile name and the folder names become parts of paths: one
  // component each, and the profile must be there.
  auto current = record.find("currentprofile");
  if (current == record.end() || !Quovan::Util::isSinglePathComponent(current->second)) {
    message = PX_TR("The server sent no usable profile name. Aborting connection");
    engineLog().error("postAuthFlow : " + message);
    refuseSignIn(message);
    return;
  }
  for (const std::string& key :
       {Quovan::TEAMFOLDER_ACCOUNT_KEY, Quovan::NETWORKFOLDER_NAME_KEY, Quovan::TEAMFOLDER_NAME_KEY}) {
    if (!optionalNameIsSafe(record, key)) {
      message = Quovan::fillText(PX_TR("The server sent an unusable folder name (%s). Aborting connection"), {key});
      engineLog().error("postAuthFlow : " + message);
      refuseSignIn(message);
      return;
    }
  }

  if (record.count(Quovan::RMC_LEVEL_KEY) != 0) {
    std::string rmcStatus, payload;
    getRmcPayloadInfo(rmcStatus, payload);
    conn->setRmcClientAckPayload(rmcStatus, payload);
    Quovan::RecordList commands;
    if (!conn->getAndAckRmcCommands(commands)) {
      // The commands could not be fetched, or arrived but could not be
      // acknowledged: a block or wipe among those queued must not be passed
      // by, so the sign-in is refused. The box says why in words when the
      // connection has no reason of its own.
      message = conn->getLastError();
      if (message.empty())
        message = commands.empty()
                      ? PX_TR("The administrator's commands for this client could not be fetched. Please try again")
                      : PX_TR("The administrator's commands for this client could not be acknowledged. Please try "
                              "again");
      engineLog().error("postAuthFlow : Error getting Rmc Commands! " +
                        (commands.empty() ? std::string("The fetch failed")
                                          : std::to_string(commands.size()) + " fetched, their acknowledgement failed") +
                        ": " + message);
      refuseSignIn(PX_TR("Error getting Rmc Commands. Aborting"));
      return;
    }
    engineLog().information("postAuthFlow : " + std::to_string(commands.size()) + " Rmc Commands Received ");
    for (const Quovan::RecordPtr& command : commands) {
      std::string id;
      if (command) {
        auto it = command->find(Quovan::RMC_COMMAND_ID_KEY);
        if (it != command->end()) id = it->second;
      }
      if (id == Quovan::RMC_WIPE_AND_ABORT_LOGIN_KEY) {
        // The shell wipes: a drive still mounted goes first, and the user is
        // told in a box which unsent changes the wipe discarded.
        _blockedAtSignIn = true;
        _wipeOrderedAtSignIn = true;
        message = PX_TR("Admin has blocked and issued remote cache wipe of this client. Login disallowed");
        refuseSignIn(message);
        return;
      }
      if (id == Quovan::RMC_LOGIN_BLOCKED_KEY) {
        _blockedAtSignIn = true;
        message = PX_TR("Admin has blocked this client from logging in. Login disallowed");
        refuseSignIn(message);
        return;
      }
      Platform::MutexLock lock(_sessionMutex);
      _pendingRmcCommands.push_back(command);
    }
  } else {
    engineLog().information("postAuthFlow Server does not support RMC");
  }

  engineLog().information("postAuthFlow : QUOVAN CLOUD SERVER");
  conn->overrideUserType(2);
  if (pending) {
    publishSignIn(status, current->second);
  } else {
    // A code completing the session in force (nothing pending): its status
    // and profile are this sign-in's.
    Platform::MutexLock lock(_sessionMutex);
    _serverStatus = status;
    _profile = current->second;
  }
  _authenticated = true;
  insertActivityMessage(PX_TR("Authentication succeeded"), Quovan::ACTIVITY_TYPE_DEFAULT);
}

bool Pexoria::isCloud() const { return statusIsCloud(firstRecord(getServerStatus())); }

bool Pexoria::isValidApiLevel() const { return statusHasValidApiLevel(firstRecord(getServerStatus())); }

bool Pexoria::isRmcAwareServer() const {
  const Quovan::RecordPtr status = firstRecord(getServerStatus());
  return status && status->count(Quovan::RMC_LEVEL_KEY) != 0;
}
