/*
 * Builds the surroundings an engine test runs in: a temporary home, a working folder with its
 * configuration file, and a sink that records posted events. The two writers replace whole files
 * in the working folder, while the readers use a fresh database connection or the engine's
 * activity list, so a test can check a result by a second route.
 */
#include "EngineEnv.h"

#include "client/settings/Settings.h"

#include <Poco/FileStream.h>

namespace {

// Only text content passes through here, so quotes need no escaping; field names are written as
// element names unchanged and must be valid ones.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void writeRecords(const std::string& path, const std::vector<std::map<std::string, std::string>>& records) {
  Poco::FileOutputStream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n";
  for (const auto& record : records) {
    out << "<config>";
    for (const auto& f : record) out << "<" << f.first << ">" << escape(f.second) << "</" << f.first << ">";
    out << "</config>\n";
  }
  out << "</settings>\n";
}

}  // namespace

void EngineEnv::SetUp() {
  m_root = m_env.root() + "/";
  m_home = m_env.home() + "/";
  m_work = m_env.enterFolder("work") + "/";
  // The merge needs a configuration file with one record.
  writeConfig({});
  m_sink = std::make_shared<RecordingSink>();
  setUiEventSink(m_sink);
}

void EngineEnv::TearDown() { setUiEventSink(nullptr); }

void EngineEnv::writeConfig(const std::map<std::string, std::string>& fields) {
  writeRecords(m_work + "config.xml", {fields});
}

void EngineEnv::writeCustom(const std::vector<std::map<std::string, std::string>>& records) {
  writeRecords(m_work + "custom.xml", records);
}

std::shared_ptr<Quovan::FsDB> EngineEnv::openDb() {
  auto db = std::make_shared<Quovan::FsDB>();
  db->openDB(Quovan::Util::getDBPath(), "");
  return db;
}

std::string EngineEnv::stored(const std::string& name) {
  return openDb()->getConfigValue("config", name, "<missing>");
}

std::vector<std::string> EngineEnv::activityTexts(Pexoria& engine) {
  std::map<int, std::string> rows;
  engine.getActivityMessages(rows);
  std::vector<std::string> out;
  for (const auto& row : rows) {
    // "TIMESTAMP : MESSAGE # TYPE"
    const std::string& v = row.second;
    // Cuts from the first " : " to the last " # ", so the message may hold a "#" itself: "T : a #
    // b # 1" gives "a # b". A row without both marks in that order is returned whole.
    size_t start = v.find(" : ");
    size_t end = v.rfind(" # ");
    out.push_back(start == std::string::npos || end == std::string::npos || end < start + 3
                      ? v
                      : v.substr(start + 3, end - start - 3));
  }
  return out;
}
