// The upload-queue view: display lines made from a copy of the connection
// object's table of uploads in progress. The copy is taken under the
// connector's own mutex; the lines are formatted outside it.
#include "client/engine/Engine.h"

#include "connector/Network.h"

void Pexoria::getUploadQueue(std::vector<std::string>& lines) {
  lines.clear();
  std::shared_ptr<Quovan::QuovanConnector> conn = connector();
  if (!conn) return;
  const std::map<std::string, int> uploads = conn->getCurrentUploadList();
  for (const auto& entry : uploads) {
    lines.push_back(entry.first + "#Uploading (" + std::to_string(entry.second) + "% completed)");
  }
}
