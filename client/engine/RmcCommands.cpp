// Collecting the remote-management commands for the shell: a fresh client
// status is reported, new commands are fetched and acknowledged, and they are
// handed out behind the commands kept at sign-in. The kept ones leave the
// engine only with a successful exchange, so a failed one loses nothing.
// When the sign-in's own exchange failed (the server did not answer in
// time, most likely), the collection that follows it does not wait on the
// server a second time: the commands come with the next poll.
#include "client/engine/Engine.h"
#include "platform/ThreadSafety.h"

#include "connector/Network.h"

#include <Poco/Logger.h>

Quovan::RecordList Pexoria::pendingRmcCommands() const {
  Platform::MutexLock lock(_sessionMutex);
  return _pendingRmcCommands;
}

void Pexoria::getRmcCommands(Quovan::RecordList& commands) {
  commands.clear();
  if (getServerStatus().empty() || !isRmcAwareServer()) return;
  std::shared_ptr<Quovan::QuovanConnector> conn = connector();
  if (!conn) return;
  if (_rmcFetchFailedAtSignIn.exchange(false)) {
    Poco::Logger::get("pxwendrix").information(
        "getRmcCommands : The sign-in's command exchange failed; the commands are fetched at the next poll");
    return;
  }

  std::string status, payload;
  getRmcPayloadInfo(status, payload);
  conn->setRmcClientAckPayload(status, payload);
  Quovan::RecordList fetched;
  if (!conn->getAndAckRmcCommands(fetched)) {
    Poco::Logger::get("pxwendrix").error("getRmcCommands : Error getting Rmc Commands!");
    return;
  }
  {
    Platform::MutexLock lock(_sessionMutex);
    commands.swap(_pendingRmcCommands);
  }
  commands.insert(commands.end(), fetched.begin(), fetched.end());
}
