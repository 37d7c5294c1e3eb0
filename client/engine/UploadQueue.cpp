// The upload-queue view: display lines made from a copy of the connection
// object's table of uploads in progress, then the uploads that failed and
// wait for their retry (their changes are kept, see CacheClearing.cpp), then
// every other change not sent yet (the journal's: a file still open, a send
// waiting its turn behind the ones that run), so the queue never looks empty
// while something waits. A file is listed once, by the first of these that
// holds it. The copies are taken under their own mutexes; the lines are
// formatted outside. A status is an English template filled with its values;
// the window shows it in the chosen language.
#include "client/engine/Engine.h"
#include "platform/ThreadSafety.h"

#include "connector/Network.h"
#include "connector/UiText.h"

#include <set>

void Pexoria::getUploadQueue(std::vector<std::string>& lines) {
  lines.clear();
  std::map<std::string, std::string> failed;
  std::vector<std::string> unsent;
  if (_volume) {
    failed = _volume->failedUploads();
    unsent = _volume->unsentChanges();
  }
  std::shared_ptr<Quovan::QuovanConnector> conn = connector();
  std::map<std::string, int> uploads;
  if (conn) uploads = conn->getCurrentUploadList();
  for (const auto& entry : uploads) {
    lines.push_back(entry.first + "#" +
                    Quovan::fillText(PX_TR("Uploading (%s% completed)"), {std::to_string(entry.second)}));
  }
  for (const auto& entry : failed) {
    lines.push_back(entry.first + "#" + Quovan::fillText(PX_TR("Failed: %s; it will be retried"), {entry.second}));
  }
  std::set<std::string> waiting;
  for (const std::string& path : unsent) {
    if (uploads.count(path) != 0 || failed.count(path) != 0 || !waiting.insert(path).second) continue;
    lines.push_back(path + "#" + PX_TR("Waiting to be sent"));
  }
}
