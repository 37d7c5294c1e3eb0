// The sign-in tool pxstorelogin, run as a user runs it: a settings file it
// cannot use (damaged, locked by another connection, or a folder where the
// file goes, which no one can open as a file, root included) and bad input
// (a value missing, a password too long or none) are each answered with a
// line saying why and the status 1; nothing is stored and the file is left
// as it was. A good run stores the sign-in the client reads and keeps every
// stored value it was not given; what the sign-in window refuses, the tool
// refuses too.
#include "SettingsTestEnv.h"

#include "client/settings/Database.h"
#include "client/settings/Settings.h"
#include "connector/Constants.h"
#include "support/Eventually.h"

#include <wx/wxsqlite3.h>

#include <Poco/File.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace SettingsTest;

struct ToolRun {
  int status = -1;  // the exit status; -1 when it did not exit by itself
  int signal = 0;   // the signal that ended it, if one did
  std::string errors;
};

class StoreLoginToolTest : public SettingsEnvTest {
 protected:
  void SetUp() override {
    SettingsEnvTest::SetUp();
    // The settings are read back merged with an empty config.xml.
    PxTest::writeWholeFile(m_work + "/" + Quovan::QUOVAN_CONFIG, "<settings>\n<config></config>\n</settings>\n");
  }

  // Runs the tool with `args`, standard input read from `input`.
  ToolRun run(const std::vector<std::string>& args, const std::string& input) {
    const std::string in = m_env.write("stdin", input);
    const std::string err = m_env.file("stderr");
    const std::string tool = std::string(PX_BINARY_DIR) + "/tools/pxstorelogin";
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ToolRun result;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int inFd = ::open(in.c_str(), O_RDONLY);
      const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (inFd < 0 || errFd < 0) ::_exit(126);
      ::dup2(inFd, 0);
      ::dup2(errFd, 2);
      ::execv(tool.c_str(), argv.data());
      ::_exit(127);
    }
    if (pid < 0) return result;
    // The bound only catches a hang; a locked file is waited for a few seconds.
    int status = 0;
    const bool ended = PxTest::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                          std::chrono::seconds(60), std::chrono::milliseconds(20));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the tool did not end";
      return result;
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.errors = PxTest::readWholeFile(err);
    return result;
  }
  static std::vector<std::string> signIn(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--url", "http://127.0.0.1:8080", "--profile", "anna"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(StoreLoginToolTest, SettingsFileItCannotUseIsSaidWithStatusOne) {
  const std::string db = Quovan::Util::getDBPath();
  const std::string damaged(4096, 'x');
  const struct {
    const char* name;
    std::function<void()> plant;
    std::function<void()> check;  // the file is as it was
    std::string said;
  } rows[] = {
      {"damaged", [&] { PxTest::writeWholeFile(db, damaged); },
       [&] { EXPECT_EQ(damaged, PxTest::readWholeFile(db)); }, "not a database"},
      {"a folder at its name", [&] { Poco::File(db + "/inside").createDirectories(); },
       [&] { EXPECT_TRUE(Poco::File(db + "/inside").isDirectory()); }, "cannot be opened"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (Poco::File(db).exists()) Poco::File(db).remove(true);
    row.plant();
    const ToolRun result = run(signIn(), "secret\n");
    EXPECT_EQ(0, result.signal) << result.errors;
    EXPECT_EQ(1, result.status) << result.errors;
    EXPECT_NE(std::string::npos, result.errors.find(row.said)) << result.errors;
    EXPECT_EQ(std::string::npos, result.errors.find("secret")) << result.errors;
    EXPECT_EQ(std::string::npos, result.errors.find("terminate")) << result.errors;
    row.check();
  }
}

// Another program holds the file locked for writing for the whole run: the
// tool waits its few seconds, then says so; the stored sign-in stays.
TEST_F(StoreLoginToolTest, LockedSettingsFileIsSaidWithStatusOne) {
  ASSERT_EQ(0, run(signIn(), "first\n").status);
  wxSQLite3Database holder;
  holder.Open(wxString::FromUTF8(Quovan::Util::getDBPath().c_str()));
  holder.ExecuteUpdate("BEGIN EXCLUSIVE;");
  holder.ExecuteUpdate("UPDATE CONFIG SET VALUE='held' WHERE NAME='profile';");
  const ToolRun result = run({"--url", "http://other:8080", "--profile", "bob"}, "second\n");
  holder.ExecuteUpdate("ROLLBACK;");
  holder.Close();
  EXPECT_EQ(0, result.signal) << result.errors;
  EXPECT_EQ(1, result.status) << result.errors;
  EXPECT_NE(std::string::npos, result.errors.find("locked")) << result.errors;
  auto settings = Quovan::Util::getAllSettings(false);
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ("anna", (*settings[0])[Quovan::PROFILE_KEY]);
  EXPECT_EQ("first", (*settings[0])[Quovan::PASSWORD_KEY]);
}

TEST_F(StoreLoginToolTest, BadInputIsSaidWithStatusOneAndNothingIsStored) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string said;
  } rows[] = {
      {"a 50 MB password", signIn(), std::string(50 * 1024 * 1024, 'p') + "\n", "longer than"},
      {"an endless line", signIn(), std::string(8192, 'p'), "longer than"},
      {"no password", signIn(), "", "no password"},
      {"--mountpoint without a value", signIn({"--mountpoint"}), "secret\n", "--mountpoint needs a value"},
      {"--mountpoint followed by an option", {"--mountpoint", "--url", "http://h", "--profile", "anna"}, "secret\n",
       "--mountpoint needs a value"},
      {"an empty --url", {"--url", "", "--profile", "anna"}, "secret\n", "--url needs a value"},
      {"a relative mount point", signIn({"--mountpoint", "mnt"}), "secret\n", "not a full path"},
      {"an unknown option", signIn({"--password", "x"}), "secret\n", "unknown option --password"},
      {"no profile", {"--url", "http://h"}, "secret\n", "--profile"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun result = run(row.args, row.input);
    EXPECT_EQ(0, result.signal) << result.errors;
    EXPECT_EQ(1, result.status) << result.errors;
    EXPECT_NE(std::string::npos, result.errors.find(row.said)) << result.errors;
    EXPECT_FALSE(Poco::File(Quovan::Util::getDBPath()).exists());
  }

  const ToolRun stored = run(signIn({"--mountpoint", m_root + "/mnt"}), "pass word\n");
  EXPECT_EQ(0, stored.status) << stored.errors;
  auto settings = Quovan::Util::getAllSettings(false);
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ("http://127.0.0.1:8080", (*settings[0])[Quovan::URL_KEY]);
  EXPECT_EQ("anna", (*settings[0])[Quovan::PROFILE_KEY]);
  EXPECT_EQ("pass word", (*settings[0])[Quovan::PASSWORD_KEY]);
  EXPECT_EQ(m_root + "/mnt", (*settings[0])[Quovan::MOUNTPOINT_KEY]);
}

// What the sign-in window refuses, and an option given twice, is refused
// with its reason before anything is stored.
TEST_F(StoreLoginToolTest, EntriesTheSignInWindowRefusesAreRefusedWithStatusOne) {
  const std::string kScheme = "URL must be of the form http://xyz or https://xyz";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string said;
  } rows[] = {
      {"an ftp address", {"--url", "ftp://127.0.0.1", "--profile", "anna"}, kScheme},
      {"an address without a scheme", {"--url", "127.0.0.1:80", "--profile", "anna"}, kScheme},
      {"an address with an open bracket", {"--url", "http://[::1", "--profile", "anna"}, kScheme},
      {"an address with a path", {"--url", "http://127.0.0.1:8080/x", "--profile", "anna"},
       "please specify URL like http://127.0.0.1:8080"},
      {"an address with an empty port", {"--url", "http://127.0.0.1:", "--profile", "anna"}, "from 1 to 65535"},
      {"a profile with a slash", {"--url", "http://127.0.0.1:8080", "--profile", "an/na"}, "holds \"/\" or \"..\""},
      {"a profile with two dots", {"--url", "http://127.0.0.1:8080", "--profile", ".."}, "holds \"/\" or \"..\""},
      {"a mount point with a blank", signIn({"--mountpoint", m_root + "/m m"}), "cannot contain any spaces"},
      {"a mount point with a line feed", signIn({"--mountpoint", m_root + "/m\nm"}), "cannot contain a line break"},
      {"a profile with a line feed", {"--url", "http://127.0.0.1:8080", "--profile", "anna\nroot"},
       "Invalid account specified! It must not hold a line break"},
      {"an address with a line feed", {"--url", "http://127.0.0.1:8080\n", "--profile", "anna"},
       "must not hold a line break"},
      {"--url twice", signIn({"--url", "http://127.0.0.1:9090"}), "--url is given more than once"},
      {"--profile twice", signIn({"--profile", "bob"}), "--profile is given more than once"},
      {"--mountpoint twice", signIn({"--mountpoint", m_root + "/a", "--mountpoint", m_root + "/b"}),
       "--mountpoint is given more than once"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun result = run(row.args, "secret\n");
    EXPECT_EQ(0, result.signal) << result.errors;
    EXPECT_EQ(1, result.status) << result.errors;
    EXPECT_NE(std::string::npos, result.errors.find(row.said)) << result.errors;
    EXPECT_FALSE(Poco::File(Quovan::Util::getDBPath()).exists());
  }
}

// A sign-in stored with a mount point, a proxy, a friendly name and a device
// code: the tool run with only an address and a profile changes those and
// the password, and every other value reads back as it was.
TEST_F(StoreLoginToolTest, KeepsEveryStoredValueItWasNotGiven) {
  {
    auto db = std::make_shared<Quovan::FsDB>();
    ASSERT_TRUE(db->openDB(Quovan::Util::getDBPath(), ""));
    auto stored = std::make_shared<Quovan::Record>(Quovan::Record{{Quovan::URL_KEY, "https://old.example"},
                                                                  {Quovan::PROFILE_KEY, "old"},
                                                                  {Quovan::PASSWORD_KEY, "old password"},
                                                                  {Quovan::MOUNTPOINT_KEY, m_root + "/cloud"},
                                                                  {Quovan::HTTP_PROXY_ENABLED, "1"},
                                                                  {Quovan::HTTP_PROXY_HOST, "proxy.example"},
                                                                  {Quovan::HTTP_PROXY_PORT, "3128"},
                                                                  {Quovan::HTTP_PROXY_USER, "pu"},
                                                                  {Quovan::HTTP_PROXY_PASSWORD, "proxy secret"},
                                                                  {"friendlyname", "Anna's laptop"},
                                                                  {Quovan::DEV_AUTH_CODE_KEY, "DEV-123"},
                                                                  {Quovan::LOGINMODE_KEY, "1"}});
    ASSERT_TRUE(Quovan::Util::setSettings(db, Quovan::RecordList{stored}));
  }
  const ToolRun result = run({"--url", "http://127.0.0.1:8080/", "--profile", "Anna"}, "new password\n");
  ASSERT_EQ(0, result.status) << result.errors;
  auto settings = Quovan::Util::getAllSettings(false);
  ASSERT_FALSE(settings.empty());
  const Quovan::Record& got = *settings[0];
  // Changed: what was given, as the window stores it, and the password mode.
  EXPECT_EQ("http://127.0.0.1:8080", got.at(Quovan::URL_KEY));
  EXPECT_EQ("anna", got.at(Quovan::PROFILE_KEY));
  EXPECT_EQ("new password", got.at(Quovan::PASSWORD_KEY));
  EXPECT_EQ("0", got.at(Quovan::LOGINMODE_KEY));
  // Kept.
  EXPECT_EQ(m_root + "/cloud", got.at(Quovan::MOUNTPOINT_KEY));
  EXPECT_EQ("1", got.at(Quovan::HTTP_PROXY_ENABLED));
  EXPECT_EQ("proxy.example", got.at(Quovan::HTTP_PROXY_HOST));
  EXPECT_EQ("3128", got.at(Quovan::HTTP_PROXY_PORT));
  EXPECT_EQ("pu", got.at(Quovan::HTTP_PROXY_USER));
  EXPECT_EQ("proxy secret", got.at(Quovan::HTTP_PROXY_PASSWORD));
  EXPECT_EQ("Anna's laptop", got.at("friendlyname"));
  EXPECT_EQ("DEV-123", got.at(Quovan::DEV_AUTH_CODE_KEY));
}

}  // namespace
