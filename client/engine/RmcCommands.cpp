// Collecting the remote-management commands for the shell: a fresh client
// status is reported, new commands are fetched and acknowledged, and they are
// handed out behind the commands kept at sign-in. The kept ones leave the
// engine only with a successful exchange, so a failed one loses nothing.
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
