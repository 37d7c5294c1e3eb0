// The local settings database: one SQLite file holding the stored settings
// (table CONFIG), a short activity log (ACTIVITY, newest 100 rows kept by the
// trigger delete_tail) and the schema version (VERSION).
//
// Design. `SqliteDB` owns one connection (a wxSQLite3 database object used
// with 8-bit strings) and serialises every use of it with a recursive mutex;
// `FsDB` lays out the schema when the file is opened and offers the settings,
// activity and version operations. The engine keeps one long-lived `FsDB`;
// each settings merge opens a second, short-lived one on the same file. The
// two connections meet only in SQLite's file locking (busy time-out 60 s).
//
// Opening never destroys data: tables and the trigger are created only when
// missing, so a second connection's open keeps the activity log; the log is
// emptied only by clearActivities(). The file is kept owner-only (0600).
//
// Failures: only openDB() lets the wrapper's exception out (the file cannot be
// opened); every other operation catches it, logs its message at error level
// on "pxwendrix" and returns its default result.
//
// Lock order: SqliteDB::m_lock is the only lock here and is taken last; no
// other lock is acquired while it is held.
#pragma once

#include <wx/wxsqlite3.h>

#include <Poco/Mutex.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Quovan {

// Activity types stored in ACTIVITY.TYPE (shown by nobody).
constexpr int ACTIVITY_TYPE_DEFAULT = 0;
constexpr int ACTIVITY_TYPE_ERROR = 2;

// Logs row changes at trace level on "root" when registered as update hook.
// Kept for diagnosis; the database classes never register it.
class SQLLogCallback : public wxSQLite3Hook {
 public:
  void UpdateCallback(wxUpdateType type, const wxString& database, const wxString& table,
                      wxLongLong rowid) override;
};

class SqliteDB {
 public:
  SqliteDB();
  virtual ~SqliteDB();
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;

  // Closes a held connection, opens (creating when missing, mode 0600) the
  // file at `path` and lays out the schema; returns what initDB() says.
  // Throws wxSQLite3Exception when the file cannot be opened. A file another
  // connection holds locked is waited for up to `busyTimeoutMs` at each
  // statement.
  static constexpr int BUSY_TIMEOUT_MS = 60000;
  bool openDB(const std::string& path, const std::string& key, int busyTimeoutMs = BUSY_TIMEOUT_MS);
  void closeDB();
  // Changes the encryption key of the open file; false without a connection
  // or on a database failure. Nothing in the client uses encrypted files.
  bool reKey(const std::string& newKey);

 protected:
  // Lays out the schema after a successful open; says whether it is usable.
  // Runs with m_lock held.
  virtual bool initDB() = 0;

  // Logs a database failure on "pxwendrix" (the wrapper's message only).
  static void logFailure(const wxSQLite3Exception& e);

  // Never null: a closed object stands in when no file is open.
  std::shared_ptr<wxSQLite3Database> m_db;  // guarded by m_lock
  SQLLogCallback m_logCallback;
  mutable Poco::Mutex m_lock;  // recursive
};

class FsDB : public SqliteDB {
 public:
  using Row = std::pair<std::string, std::string>;  // name, value

  FsDB() = default;
  ~FsDB() override = default;

  bool setVersionInfo(int version, const std::string& status, const std::string& notes);
  int doVersionUpdates();
  // -1 without a row or on failure; status and notes untouched then.
  int getVersionInfo(std::string& status, std::string& notes);

  // The stored value, or `defaultValue` when the row is missing or the query
  // fails. A stored empty value is returned as the empty text.
  std::string getConfigValue(const std::string& key, const std::string& name,
                             const std::string& defaultValue);
  bool doesConfigExist(const std::string& key, const std::string& name);
  // Updates the row when it exists, else inserts it. Returns whether the
  // row was written (callers may ignore it; failures are logged).
  bool setConfigValue(const std::string& key, const std::string& name, const std::string& value);
  // Writes several rows of one section in a single transaction: either all
  // of them are stored or, on any failure, none (the previous rows stay).
  bool setConfigValues(const std::string& key, const std::vector<Row>& rows);

  // Sets map[ID] to "TIMESTAMP : MESSAGE # TYPE" for every row; other
  // entries stay. False on a database failure (rows read so far stay).
  bool getActivities(std::map<int, std::string>& activities);
  bool addActivityMessage(const std::string& message, int type);
  bool clearActivities();

 protected:
  bool initDB() override;

 private:
  bool triggerExists();
  void writeConfigRow(const std::string& key, const std::string& name, const std::string& value);
};

}  // namespace Quovan
