#include "client/settings/Database.h"

#include "platform/PrivateFiles.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <sstream>

namespace Quovan {
namespace {

// Statement texts. SQLite keeps the CREATE texts verbatim in the file's
// schema, so they stay exactly as older files carry them.
const char* const CREATE_CONFIG =
    "CREATE TABLE CONFIG \t\t\t\t\t\t\t\t\t (KEY TEXT, \t\t\t\t\t\t\t\t\t NAME TEXT, "
    "\t\t\t\t\t\t\t\t\t VALUE TEXT, \t\t\t\t\t\t\t\t\t PRIMARY KEY(KEY, NAME));";
const char* const CREATE_ACTIVITY =
    "CREATE TABLE ACTIVITY \t\t\t\t\t\t\t\t\t (ID INTEGER PRIMARY KEY, \t\t\t\t\t\t\t\t\t "
    "TIMESTAMP TEXT, \t\t\t\t\t\t\t\t\t MESSAGE TEXT, \t\t\t\t\t\t\t\t\t TYPE INTEGER);";
const char* const CREATE_TRIGGER =
    "CREATE TRIGGER delete_tail AFTER INSERT ON ACTIVITY \t\t\t\t\tBEGIN \t\t\t\t\t\tDELETE "
    "FROM ACTIVITY WHERE ID%100=NEW.ID%100 AND ID!=NEW.id; \t\t\t\t\tEND;";
const char* const CREATE_VERSION =
    "CREATE TABLE VERSION \t\t\t\t\t\t\t\t\t (VERSIONID INTEGER PRIMARY KEY, \t\t\t\t\t\t\t\t\t "
    "STATUS TEXT, \t\t\t\t\t\t\t\t\t NOTES TEXT);";
const char* const TRIGGER_EXISTS =
    "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name='delete_tail';";
const char* const DELETE_VERSION = "DELETE FROM VERSION;";
const char* const INSERT_VERSION =
    "INSERT INTO VERSION (VERSIONID, STATUS, NOTES) VALUES (%d, '%q', '%q');";
const char* const SELECT_VERSION = "select * from VERSION;";
const char* const SELECT_CONFIG = "select * from CONFIG where KEY='%q' and NAME='%q';";
const char* const EXISTS_CONFIG = "select * from CONFIG where KEY='%q' \t\t\t\t\t\t  and NAME='%q';";
const char* const INSERT_CONFIG =
    "insert into CONFIG (KEY, NAME, \t\t\t\t\t\t\t  VALUE) values ('%q', '%q', '%q');";
const char* const UPDATE_CONFIG =
    "update CONFIG set VALUE='%q' \t\t\t\t\t\t  where KEY='%q' and NAME='%q';";
const char* const SELECT_ACTIVITIES = "select * from ACTIVITY ORDER BY id DESC;";
const char* const INSERT_ACTIVITY =
    "INSERT INTO ACTIVITY (TIMESTAMP, MESSAGE, TYPE) VALUES ('%q', '%q', '%d');";
const char* const CLEAR_ACTIVITIES = "DELETE FROM ACTIVITY;";

constexpr int SCHEMA_VERSION = 1;

// A text column read byte for byte (no character-set conversion); NULL reads
// as the empty text.
std::string columnText(wxSQLite3ResultSet& rs, int column) {
  int len = 0;
  const unsigned char* p = rs.GetBlob(column, len);
  if (p == nullptr || len <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
}

std::string toStd(const wxString& s) {
  wxScopedCharBuffer utf8 = s.utf8_str();
  return std::string(utf8.data(), utf8.length());
}

}  // namespace

void SQLLogCallback::UpdateCallback(wxUpdateType type, const wxString& database, const wxString& table,
                                    wxLongLong rowid) {
  std::ostringstream line;
  line << "SQL:";
  switch (type) {
    case SQLITE_DELETE: line << "DELETE row "; break;
    case SQLITE_INSERT: line << "INSERT row "; break;
    case SQLITE_UPDATE: line << "UPDATE row "; break;
    default: break;
  }
  line << rowid.GetValue() << " in table " << toStd(table) << " of database " << toStd(database);
  Poco::Logger::get("root").trace(line.str());
}

SqliteDB::SqliteDB() : m_db(std::make_shared<wxSQLite3Database>()) {}

SqliteDB::~SqliteDB() {
  Poco::Mutex::ScopedLock lock(m_lock);
  closeDB();
}

void SqliteDB::logFailure(const wxSQLite3Exception& e) {
  Poco::Logger::get("pxwendrix").error(toStd(e.GetMessage()));
}

bool SqliteDB::openDB(const std::string& path, const std::string& key, int busyTimeoutMs) {
  Poco::Mutex::ScopedLock lock(m_lock);
  closeDB();
  // The file holds the user's (encrypted) secrets: make it owner-only before
  // SQLite creates it with the process's default mode. A failure here is left
  // to SQLite's own open, which reports it.
  std::string ignored;
  Platform::ensurePrivateFile(path, ignored);
  const wxString fileName = wxString::FromUTF8(path.c_str());
  if (key.empty())
    m_db->Open(fileName);
  else
    m_db->Open(fileName, wxString::FromUTF8(key.c_str()));
  m_db->SetBusyTimeout(busyTimeoutMs);
  // SQLite reads the file lazily; touch the schema now so a file that is not
  // a database fails the open rather than every later statement.
  m_db->ExecuteQuery("select count(*) from sqlite_master;");
  return initDB();
}

void SqliteDB::closeDB() {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    if (m_db->IsOpen()) m_db->Close();
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
  }
  // A fresh, closed object: later statements fail inside the wrapper and are
  // handled like any database failure instead of touching a null pointer.
  m_db = std::make_shared<wxSQLite3Database>();
}

bool SqliteDB::reKey(const std::string& newKey) {
  Poco::Mutex::ScopedLock lock(m_lock);
  if (!m_db->IsOpen()) return false;
  try {
    m_db->ReKey(wxString::FromUTF8(newKey.c_str()));
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

bool FsDB::triggerExists() {
  wxSQLite3ResultSet rs = m_db->ExecuteQuery(TRIGGER_EXISTS);
  return !rs.Eof() && rs.GetInt(0) > 0;
}

bool FsDB::initDB() {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    if (!m_db->TableExists(wxT("CONFIG"))) m_db->ExecuteUpdate(CREATE_CONFIG);
    // The activity log survives an open: another connection (a settings
    // merge) must not empty the log under the engine's feet.
    if (!m_db->TableExists(wxT("ACTIVITY"))) m_db->ExecuteUpdate(CREATE_ACTIVITY);
    if (!triggerExists()) m_db->ExecuteUpdate(CREATE_TRIGGER);
    if (!m_db->TableExists(wxT("VERSION"))) {
      m_db->ExecuteUpdate(CREATE_VERSION);
      setVersionInfo(SCHEMA_VERSION, "OK", "");
    }
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
  return doVersionUpdates() == SCHEMA_VERSION;
}

bool FsDB::setVersionInfo(int version, const std::string& status, const std::string& notes) {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    m_db->ExecuteUpdate(DELETE_VERSION);
    wxSQLite3StatementBuffer sql;
    sql.Format(INSERT_VERSION, version, status.c_str(), notes.c_str());
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

int FsDB::doVersionUpdates() {
  // No upgrade steps exist yet; version 1 is the only schema.
  std::string status, notes;
  return getVersionInfo(status, notes);
}

int FsDB::getVersionInfo(std::string& status, std::string& notes) {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(SELECT_VERSION);
    if (rs.Eof()) return -1;
    int version = rs.GetInt(0);
    status = columnText(rs, 1);
    notes = columnText(rs, 2);
    return version;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return -1;
  }
}

std::string FsDB::getConfigValue(const std::string& key, const std::string& name,
                                 const std::string& defaultValue) {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format(SELECT_CONFIG, key.c_str(), name.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    if (rs.Eof()) return defaultValue;
    return columnText(rs, 2);
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return defaultValue;
  }
}

bool FsDB::doesConfigExist(const std::string& key, const std::string& name) {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    wxSQLite3StatementBuffer sql;
    sql.Format(EXISTS_CONFIG, key.c_str(), name.c_str());
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(sql);
    return !rs.Eof();
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

// Test and write under one hold of the lock; throws the wrapper's exception.
void FsDB::writeConfigRow(const std::string& key, const std::string& name, const std::string& value) {
  wxSQLite3StatementBuffer probe;
  probe.Format(EXISTS_CONFIG, key.c_str(), name.c_str());
  bool exists = !m_db->ExecuteQuery(probe).Eof();
  wxSQLite3StatementBuffer sql;
  if (exists)
    sql.Format(UPDATE_CONFIG, value.c_str(), key.c_str(), name.c_str());
  else
    sql.Format(INSERT_CONFIG, key.c_str(), name.c_str(), value.c_str());
  m_db->ExecuteUpdate(sql);
}

bool FsDB::setConfigValue(const std::string& key, const std::string& name, const std::string& value) {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    writeConfigRow(key, name, value);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

bool FsDB::setConfigValues(const std::string& key, const std::vector<Row>& rows) {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    // IMMEDIATE takes the write lock up front, so a reader on the other
    // connection sees either all old rows or all new ones.
    m_db->Begin(WXSQLITE_TRANSACTION_IMMEDIATE);
    for (const Row& row : rows) writeConfigRow(key, row.first, row.second);
    m_db->Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    try {
      if (m_db->IsOpen() && !m_db->GetAutoCommit()) m_db->Rollback();
    } catch (const wxSQLite3Exception& e2) {
      logFailure(e2);
    }
    return false;
  }
}

bool FsDB::getActivities(std::map<int, std::string>& activities) {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    wxSQLite3ResultSet rs = m_db->ExecuteQuery(SELECT_ACTIVITIES);
    while (rs.NextRow()) {
      int id = rs.GetInt(0);
      std::string line = columnText(rs, 1);
      line += " : ";
      line += columnText(rs, 2);
      line += " # ";
      line += std::to_string(rs.GetInt(3));
      activities[id] = std::move(line);
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

bool FsDB::addActivityMessage(const std::string& message, int type) {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    const std::string now =
        Poco::DateTimeFormatter::format(Poco::Timestamp(), Poco::DateTimeFormat::SORTABLE_FORMAT);
    wxSQLite3StatementBuffer sql;
    sql.Format(INSERT_ACTIVITY, now.c_str(), message.c_str(), type);
    // The activity log is emptied at every start: its lines need not wait
    // for the disk (a sync per line made every file-system call that notes
    // an activity cost several disk syncs). Settings keep full syncs.
    m_db->ExecuteUpdate("PRAGMA synchronous=OFF;");
    struct FullSyncAgain {
      wxSQLite3Database* db;
      ~FullSyncAgain() {
        try {
          db->ExecuteUpdate("PRAGMA synchronous=FULL;");
        } catch (...) {
        }
      }
    } again{m_db.get()};
    m_db->ExecuteUpdate(sql);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

bool FsDB::clearActivities() {
  Poco::Mutex::ScopedLock lock(m_lock);
  try {
    m_db->ExecuteUpdate(CLEAR_ACTIVITIES);
    return true;
  } catch (const wxSQLite3Exception& e) {
    logFailure(e);
    return false;
  }
}

}  // namespace Quovan
