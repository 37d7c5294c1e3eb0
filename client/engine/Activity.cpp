// The activity log's two entry points. Lines are written to the settings
// database by the activity writer's thread (ActivityWriter.h), so worker
// threads and the main thread add them without an engine lock and without
// waiting for the database; a reader has the queued lines written first.
#include "client/engine/Engine.h"

#include "client/engine/ActivityWriter.h"

#include "client/settings/Database.h"

void Pexoria::insertActivityMessage(const std::string& message, int type) {
  if (_activity) _activity->add(message, type);
}

void Pexoria::getActivityMessages(std::map<int, std::string>& messages) {
  if (_activity) _activity->flush();
  if (_db) _db->getActivities(messages);
}
