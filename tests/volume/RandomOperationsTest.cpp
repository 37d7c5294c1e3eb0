// A randomised run against a model. Workers on a real mount create, write,
// append, rename and delete files in a few folders (each worker its own
// names, so the model of each name is exact) while the server fails some
// requests (error statuses, dropped, cut and slow replies, an ended session),
// the heartbeat sends unsent changes in the background and the program
// restarts between rounds. Every operation's result is recorded; a failed
// one leaves its names unknown until an operation that succeeds settles them.
// After a last sync without faults, the server and the volume must agree with
// the model: a name removed or renamed away with success is on neither, the
// last content a program wrote with success is on the server (or in a
// conflict copy beside it) and on the volume, nothing else appeared, and the
// journal of unsent changes is empty.
//
// The operations of each worker follow from the seed (printed on failure);
// their interleaving follows the machine. Environment:
//   PX_RANDOM_SEED=<n>    repeats a run's operations;
//   PX_RANDOM_ROUNDS=<n>  rounds (default 4, each followed by a restart or
//                         not); PX_RANDOM_OPS=<n> operations per worker and
//                         round (default 80): about 20 s. E.g.
//                         PX_RANDOM_ROUNDS=40 PX_RANDOM_OPS=200 runs for
//                         several minutes;
//   PX_RANDOM_TRACE=<file> writes the client's log at trace level and every
//                         operation in the order it ended to that file.
#include "MountedVolume.h"

#include "connector/Constants.h"

#include <Poco/AutoPtr.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/PatternFormatter.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using PxTest::ServerFault;

constexpr int WORKERS = 4;
const std::vector<std::string> FOLDERS = {"r0", "r1", "r2"};

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// What the model knows of one name.
struct Expect {
  enum State { Absent, Present, Unknown } state = Absent;
  std::string content;
};

// The result of a call sequence: 0, or the errno of the step that failed.
int writeAll(const std::string& path, int flags, const std::string& data) {
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errno;
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : errno;
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (struct dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

class RandomOperationsTest : public UnsentChangesFixture {
 protected:
  void SetUp() override {
    for (const auto& folder : FOLDERS) server.makeFolder("/anna/" + folder);
    UnsentChangesFixture::SetUp();
  }

  struct Worker {
    int id = 0;
    std::mt19937_64 random;
    std::map<std::string, Expect> model;               // "r1/w2-3" -> expectation
    std::map<std::string, std::vector<std::string>> history;  // per name: the operations on it
    std::vector<std::string> violations;
    uint64_t ops = 0;
  };

  // The names of a worker: "r<f>/w<id>-<k>", with and without an extension.
  static std::vector<std::string> namesOf(int id) {
    std::vector<std::string> names;
    for (const auto& folder : FOLDERS)
      for (int k = 0; k < 3; ++k)
        names.push_back(folder + "/w" + std::to_string(id) + "-" + std::to_string(k) + (k == 2 ? ".txt" : ""));
    return names;
  }

  void note(Worker& w, const std::string& name, const std::string& text) {
    w.history[name].push_back("op " + std::to_string(w.ops) + ": " + text);
    if (tracing) Poco::Logger::root().information("w" + std::to_string(w.id) + " op " + std::to_string(w.ops) + " " + name + ": " + text);
  }

  // PX_RANDOM_TRACE: the client's log and the operations into one file.
  void startTrace() {
    const char* file = std::getenv("PX_RANDOM_TRACE");
    if (!file || !*file) return;
    Poco::AutoPtr<Poco::FileChannel> channel(new Poco::FileChannel(file));
    Poco::AutoPtr<Poco::PatternFormatter> pattern(new Poco::PatternFormatter("%H:%M:%S.%i [%I] %p %t"));
    Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(pattern, channel));
    Poco::Logger::setChannel("", formatting);  // every logger, made or to come
    Poco::Logger::setLevel("", Poco::Message::PRIO_TRACE);
    tracing = true;
  }
  bool tracing = false;

  // A fault on the next request of one kind; some lose a reply whose
  // request the server carried out.
  void armFault(std::mt19937_64& random) {
    static const std::vector<std::pair<std::string, ServerFault>> faults = {
        {"/upload", ServerFault::httpStatus(500)},
        {"/upload", ServerFault::drop()},
        {"/upload", ServerFault::dropBody()},
        {"/upload", ServerFault::cut()},
        {"/upload", ServerFault::delay(300)},
        {"/upload", ServerFault::delay(300)},
        {"/upload", ServerFault::httpStatus(503)},
        {Quovan::QUOVAN_FILEINFO_COMMAND, ServerFault::httpStatus(500)},
        {Quovan::QUOVAN_FILEINFO_COMMAND, ServerFault::cut()},
        {Quovan::QUOVAN_PATHEXISTS_COMMAND, ServerFault::drop()},
        {Quovan::QUOVAN_RENAME_COMMAND, ServerFault::cut()},
        {Quovan::QUOVAN_RENAME_FILE_COMMAND, ServerFault::cut()},
        {Quovan::QUOVAN_DELETE_COMMAND, ServerFault::cut()},
        {Quovan::QUOVAN_GETFILELIST_COMMAND, ServerFault::httpStatus(500)},
        {Quovan::QUOVAN_DOWNLOADFILE_COMMAND, ServerFault::cut()},
        {"*", ServerFault::delay(200)},
    };
    const auto& pick = faults[random() % faults.size()];
    ServerFault fault = pick.second;
    server.injectFault(pick.first, fault.times(1));
  }

  // One operation of a worker on the mount, checked against and recorded in
  // its model.
  void step(Worker& w, const std::vector<std::string>& names) {
    ++w.ops;
    const std::string name = names[w.random() % names.size()];
    Expect& e = w.model[name];
    const std::string path = mine("/" + name);
    const std::string tag = "w" + std::to_string(w.id) + "#" + std::to_string(w.ops);
    const unsigned kind = w.random() % 10;
    if (kind < 3) {  // (re)write the whole file
      const size_t size = w.random() % 3 == 0 ? w.random() % 40000 : w.random() % 200;
      std::string data = tag + ":";
      while (data.size() < size) data += static_cast<char>('a' + w.random() % 26);
      const int error = writeAll(path, O_WRONLY | O_CREAT | O_TRUNC, data);
      note(w, name, "write " + std::to_string(data.size()) + " bytes: " + std::strerror(error));
      e = error == 0 ? Expect{Expect::Present, data} : Expect{Expect::Unknown, {}};
    } else if (kind < 5) {  // append to an existing file
      const std::string data = "+" + tag + ";";
      const int error = writeAll(path, O_WRONLY | O_APPEND, data);
      note(w, name, "append: " + std::string(std::strerror(error)));
      if (error == 0 && e.state == Expect::Absent)
        w.violations.push_back(name + ": op " + std::to_string(w.ops) + " appended to it, yet it was removed or renamed away with success");
      if (error == 0 && e.state == Expect::Present)
        e.content += data;
      else if (!(error == ENOENT && e.state == Expect::Absent))
        e = Expect{Expect::Unknown, {}};
    } else if (kind < 8) {  // rename over any of the worker's names
      std::string to = names[w.random() % names.size()];
      if (to == name) return;
      Expect& target = w.model[to];
      const int error = ::rename(path.c_str(), mine("/" + to).c_str()) == 0 ? 0 : errno;
      note(w, name, "rename to " + to + ": " + std::strerror(error));
      note(w, to, "rename from " + name + ": " + std::strerror(error));
      if (error == 0) {
        if (e.state == Expect::Absent)
          w.violations.push_back(name + ": op " + std::to_string(w.ops) + " renamed it, yet it was removed or renamed away with success");
        target = e;
        e = Expect{};
      } else if (!(error == ENOENT && e.state == Expect::Absent)) {
        e = Expect{Expect::Unknown, {}};
        target = Expect{Expect::Unknown, {}};
      }
    } else {  // remove
      const int error = ::unlink(path.c_str()) == 0 ? 0 : errno;
      note(w, name, "unlink: " + std::string(std::strerror(error)));
      if (error == 0 && e.state == Expect::Absent)
        w.violations.push_back(name + ": op " + std::to_string(w.ops) + " removed it, yet it was removed or renamed away with success before");
      if (error == 0 || (error == ENOENT && e.state == Expect::Absent))
        e = Expect{};
      else
        e = Expect{Expect::Unknown, {}};
    }
  }
};

TEST_F(RandomOperationsTest, RemovedNamesStayGoneAndEverySuccessfulWriteReachesTheServer) {
  const uint64_t seed = envNumber("PX_RANDOM_SEED", std::random_device{}());
  const uint64_t rounds = envNumber("PX_RANDOM_ROUNDS", 4);
  const uint64_t opsPerRound = envNumber("PX_RANDOM_OPS", 80);
  SCOPED_TRACE("PX_RANDOM_SEED=" + std::to_string(seed));
  startTrace();
  std::mt19937_64 control(seed);
  browse();
  for (const auto& folder : FOLDERS) ls(mine("/" + folder));

  std::vector<Worker> workers(WORKERS);
  for (int i = 0; i < WORKERS; ++i) {
    workers[i].id = i;
    workers[i].random.seed(seed * 31 + static_cast<uint64_t>(i) + 1);
  }
  for (uint64_t round = 0; round < rounds; ++round) {
    // Worker 0 also arms the faults and beats the heartbeat; once in some
    // rounds the session ends half-way (the restart signs in again).
    const uint64_t expireAt = control() % 3 == 0 ? opsPerRound / 2 + control() % (opsPerRound / 2) : 0;
    std::vector<std::thread> threads;
    for (auto& w : workers) {
      threads.emplace_back([&, round] {
        const auto names = namesOf(w.id);
        for (uint64_t i = 0; i < opsPerRound; ++i) {
          if (w.id == 0) {
            if (w.random() % 3 == 0) armFault(w.random);
            if (i % 3 == 0) volume->engine().tick();
            if (expireAt != 0 && i == expireAt) server.expireSessions("anna");
          }
          step(w, names);
        }
        (void)round;
      });
    }
    for (auto& t : threads) t.join();
    server.clearFaults();
    if (round + 1 < rounds && control() % 2 == 0) {
      volume->restart();
      browse();
      for (const auto& folder : FOLDERS) ls(mine("/" + folder));
    } else if (expireAt != 0) {
      volume->restart();  // the session ended: a new sign-in
      browse();
    }
  }

  // The last sync: no faults, a new start sends what is left, the heartbeat
  // the rest.
  server.clearFaults();
  volume->restart();
  ASSERT_TRUE(eventually([&] {
    volume->engine().tick();
    return journal().empty();
  })) << "PX_RANDOM_SEED=" << seed << "\njournal:\n" << journal();
  browse();

  std::vector<std::string> problems;
  std::map<std::string, std::set<std::string>> known;  // folder -> model names
  for (auto& w : workers) {
    problems.insert(problems.end(), w.violations.begin(), w.violations.end());
    for (const auto& [name, e] : w.model) {
      const std::string folder = name.substr(0, name.find('/'));
      const std::string leaf = name.substr(name.find('/') + 1);
      known[folder].insert(leaf);
      const std::string serverPath = "/anna/" + name;
      const bool onServer = server.exists(serverPath);
      const std::set<std::string> listed = namesIn(mine("/" + folder));
      const bool onVolume = listed.count(leaf) != 0;
      if (e.state == Expect::Absent) {
        if (onServer) problems.push_back(name + ": removed or renamed away with success, yet on the server");
        if (onVolume) problems.push_back(name + ": removed or renamed away with success, yet on the volume");
      } else if (e.state == Expect::Present) {
        const std::string held = onServer ? server.readFile(serverPath) : std::string();
        bool kept = onServer && held == e.content;
        // A change may have gone beside the name as a conflict copy.
        const std::string stem = leaf.substr(0, leaf.find('.'));
        for (const auto& other : namesIn(server.localPath("/anna/" + folder)))
          if (!kept && other.rfind(stem + " (conflict ", 0) == 0)
            kept = server.readFile("/anna/" + folder + "/" + other) == e.content;
        if (!kept)
          problems.push_back(name + ": the last content written with success (" + std::to_string(e.content.size()) +
                             " bytes) is not on the server (" +
                             (onServer ? std::to_string(held.size()) + " bytes there" : "missing") + ")");
        if (onServer && !onVolume) problems.push_back(name + ": on the server, not on the volume");
        if (onServer && onVolume && PxTest::readWholeFile(mine("/" + name)) != held)
          problems.push_back(name + ": the volume reads other content than the server holds");
      }
      if (!problems.empty() && problems.back().rfind(name, 0) == 0) {
        std::string story;
        for (const auto& line : w.history[name]) story += "\n    " + line;
        problems.back() += story;
      }
    }
  }
  // Nothing appeared that no worker made (conflict copies aside).
  for (const auto& folder : FOLDERS)
    for (const auto& name : namesIn(server.localPath("/anna/" + folder)))
      if (known[folder].count(name) == 0 && name.find(" (conflict ") == std::string::npos)
        problems.push_back(folder + "/" + name + ": on the server, made by no worker");

  std::string report;
  for (const auto& p : problems) report += p + "\n";
  EXPECT_TRUE(problems.empty()) << "PX_RANDOM_SEED=" << seed << "\n" << report;
}

}  // namespace

// What the randomised run found: the heartbeat's send of an unsent change
// was under way when a program renamed the file away or removed it; the
// upload landed after the server's rename or deletion and brought the name
// back, on the server and in the folder's listing. A rename or removal now
// waits for that upload (the server answers it late here), and an upload
// that has not begun is not sent for a name that was moved or removed.
TEST_F(RandomOperationsTest, AHeartbeatUploadUnderWayNeverBringsBackANameRenamedAwayOrRemoved) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "renamed away");
    const std::string name = removed ? "gone.txt" : "moved.txt";
    server.putFile("/anna/" + name, "v1");
    browse();
    saveRefused(name, "the change");
    server.clearFaults();
    server.injectFault("/upload", ServerFault::delay(2000).times(1));
    const size_t uploads = count("/upload");
    volume->engine().tick();
    ASSERT_TRUE(eventually([&] { return count("/upload") > uploads; }));
    if (removed)
      ASSERT_EQ(0, ::unlink(mine("/" + name).c_str())) << std::strerror(errno);
    else
      ASSERT_EQ(0, ::rename(mine("/" + name).c_str(), mine("/after.txt").c_str())) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] {
      volume->engine().tick();
      return journal().empty();
    })) << journal();
    EXPECT_FALSE(server.exists("/anna/" + name));
    const auto names = ls(mine(""));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), name));
    if (!removed) {
      EXPECT_EQ("the change", server.readFile("/anna/after.txt"));
    }
  }
}
