// The activity log's two entry points. The settings database serialises its
// own calls, so worker threads and the main thread add messages without an
// engine lock.
#include "client/engine/Engine.h"

#include "client/settings/Database.h"

void Pexoria::insertActivityMessage(const std::string& message, int type) {
  if (_db) _db->addActivityMessage(message, type);
}

void Pexoria::getActivityMessages(std::map<int, std::string>& messages) {
  if (_db) _db->getActivities(messages);
}
