// Server calls off the main thread (see ServerTasks.h).
#include "client/shell/ServerTasks.h"

#include "client/shell/App.h"
#include "client/shell/WaitNotice.h"
#include "platform/Interrupts.h"
#include "platform/ThreadSafety.h"

#include <Poco/Logger.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Quovan {

namespace {

Poco::Logger& logger() { return Poco::Logger::get("pxwendrix"); }

using Clock = std::chrono::steady_clock;

const char* nameOf(ServerTasks::Kind kind) {
  switch (kind) {
    case ServerTasks::Kind::UpdateCheck: return "the update check";
    case ServerTasks::Kind::CommandPoll: return "the collection of the remote-management commands";
    case ServerTasks::Kind::LogUpload: return "the log upload";
    case ServerTasks::Kind::CacheWork: return "the cache's work";
  }
  return "a server call";
}

// The table's lock (a leaf). A task's thread that outlived the exit's bound
// never meets its destructor: the process then ends without destructors.
Platform::Mutex g_tasksMutex;

// One task's state, shared by the main thread and the task's thread.
struct Task {
  // Main thread only (started, joined).
  std::thread thread;
  // The task's thread's interrupt mark while `work` runs (null before and
  // after), and an interrupt asked for before it had one.
  const Platform::InterruptFlag* flag PX_GUARDED_BY(g_tasksMutex) = nullptr;
  bool interruptAsked PX_GUARDED_BY(g_tasksMutex) = false;
  Platform::InterruptWhy why PX_GUARDED_BY(g_tasksMutex) = Platform::InterruptWhy::UserCancelled;
  bool ended PX_GUARDED_BY(g_tasksMutex) = false;
};

struct Table {
  std::map<ServerTasks::Kind, std::shared_ptr<Task>> tasks PX_GUARDED_BY(g_tasksMutex);
  std::condition_variable ended;
};
Table& table() {
  static Table* t = new Table;
  return *t;
}

// A task queued behind one of its kind, and the queues (main thread only).
struct Waiting {
  std::function<void()> work;
  std::function<void()> done;
};
std::map<ServerTasks::Kind, std::deque<Waiting>>& waitingTasks() {
  static auto* queues = new std::map<ServerTasks::Kind, std::deque<Waiting>>;
  return *queues;
}

// Main thread: the tasks still waiting never start (the process is ending).
void dropWaiting() {
  for (auto& entry : waitingTasks()) {
    if (entry.second.empty()) continue;
    logger().error(std::string("ServerTasks : the client exits; ") + std::to_string(entry.second.size()) +
                   " waiting (" + nameOf(entry.first) + ") are not started");
    entry.second.clear();
  }
}

// Main thread, once the task of `kind` was taken out of the table: the first
// one waiting behind it starts.
void startNextWaiting(ServerTasks::Kind kind) {
  auto it = waitingTasks().find(kind);
  if (it == waitingTasks().end() || it->second.empty()) return;
  if (exitBegun()) {
    dropWaiting();
    return;
  }
  Waiting next = std::move(it->second.front());
  it->second.pop_front();
  if (!ServerTasks::start(kind, next.work, next.done) && !exitBegun())
    it->second.push_front(std::move(next));  // one of its kind runs: it waits for that one
}

void interrupt(Task& task, Platform::InterruptWhy why) PX_REQUIRES(g_tasksMutex) {
  if (!task.interruptAsked) task.why = why;
  task.interruptAsked = true;
  if (task.flag) Platform::raiseInterrupt(task.flag, task.why);
}

// Main thread: joins an ended task's thread and takes it out of the table.
void forget(ServerTasks::Kind kind, const std::shared_ptr<Task>& task) {
  if (task->thread.joinable()) task->thread.join();
  Platform::MutexLock lock(g_tasksMutex);
  auto it = table().tasks.find(kind);
  if (it != table().tasks.end() && it->second == task) table().tasks.erase(it);
}

void runWork(ServerTasks::Kind kind, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    logger().error(std::string("ServerTasks : ") + nameOf(kind) + " failed: " + e.what());
  } catch (...) {
    logger().error(std::string("ServerTasks : ") + nameOf(kind) + " failed");
  }
}

// Interrupts the task of `kind`, when one runs.
void interruptKind(ServerTasks::Kind kind, Platform::InterruptWhy why) {
  Platform::MutexLock lock(g_tasksMutex);
  auto it = table().tasks.find(kind);
  if (it != table().tasks.end()) interrupt(*it->second, why);
}

// `work` on the calling thread, interrupted once `bound` ran out (zero: no
// bound). The watch raises the mark only while the work has not ended, so
// the scope is still open then.
void runBounded(ServerTasks::Kind kind, const std::function<void()>& work, std::chrono::milliseconds bound) {
  Platform::InterruptibleScope scope;
  const Platform::InterruptFlag* flag = Platform::currentInterruptFlag();
  std::mutex mutex;
  std::condition_variable endedNow;
  bool finished = false;
  std::thread watch;
  if (bound.count() > 0 && flag)
    watch = std::thread([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!endedNow.wait_for(lock, bound, [&] { return finished; })) {
        logger().error(std::string("ServerTasks : ") + nameOf(kind) + " ran out of its time");
        Platform::raiseInterrupt(flag, Platform::InterruptWhy::OutOfTime);
      }
    });
  runWork(kind, work);
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  endedNow.notify_one();
  if (watch.joinable()) watch.join();
}

}  // namespace

bool ServerTasks::runWaiting(Kind kind, std::function<void()> work, const std::string& text, const char* noticeName,
                             std::chrono::milliseconds bound) {
  if (exitBegun() || !wxTheApp || !gs_dialog) {
    runBounded(kind, work, bound);
    return true;
  }
  if (!start(kind, std::move(work), {})) return false;
  WaitNotice* notice = new WaitNotice(text, noticeName, [kind] { cancel(kind); });
  const auto deadline = bound.count() > 0 ? Clock::now() + bound : Clock::time_point::max();
  if (bound.count() > 0) notice->countDown(deadline, bound);
  {
    WaitLoop loop;
    bool outOfTime = false;
    // Running until its end was taken in on this thread (joined, forgotten).
    while (running(kind)) {
      if (!outOfTime && Clock::now() >= deadline) {
        outOfTime = true;
        logger().error(std::string("ServerTasks : ") + nameOf(kind) + " ran out of its time");
        interruptKind(kind, Platform::InterruptWhy::OutOfTime);
      }
      loop.turn();
    }
  }
  notice->Hide();
  notice->Destroy();
  return true;
}

bool ServerTasks::start(Kind kind, std::function<void()> work, std::function<void()> done) {
  if (exitBegun()) return false;
  if (!wxTheApp || !gs_dialog) {
    // No windows to keep answering: here, in order.
    runWork(kind, work);
    if (done && !exitBegun()) done();
    return true;
  }
  auto task = std::make_shared<Task>();
  bool refused = false;
  {
    Platform::MutexLock lock(g_tasksMutex);
    if (table().tasks.count(kind) != 0) {
      refused = true;
    } else {
      table().tasks[kind] = task;
    }
  }
  if (refused) {
    logger().information(std::string("ServerTasks : ") + nameOf(kind) + " runs already; not started again");
    return false;
  }
  task->thread = std::thread([kind, task, work = std::move(work), done = std::move(done)] {
    {
      Platform::InterruptibleScope scope;
      {
        Platform::MutexLock lock(g_tasksMutex);
        task->flag = Platform::currentInterruptFlag();
        if (task->interruptAsked && task->flag) Platform::raiseInterrupt(task->flag, task->why);
      }
      runWork(kind, work);
      // The mark goes before the scope closes: nobody raises it afterwards.
      Platform::MutexLock lock(g_tasksMutex);
      task->flag = nullptr;
      task->ended = true;
    }
    table().ended.notify_all();
    // What follows the call is the main thread's. Queued after the end was
    // marked: a wait at exit that saw the end has nothing of it left to run.
    if (wxTheApp)
      wxTheApp->CallAfter([kind, task, done] {
        {
          // The kind counts as running until `done` returned: a start asked
          // for from a box `done` shows (whose loop runs the heartbeat) is
          // refused, so the commands are never carried out inside their own
          // execution.
          struct Forget {
            ServerTasks::Kind kind;
            const std::shared_ptr<Task>& task;
            ~Forget() { forget(kind, task); }
          } forgetAfter{kind, task};
          if (task->thread.joinable()) task->thread.join();
          if (done && !exitBegun()) done();
        }
        startNextWaiting(kind);
      });
  });
  return true;
}

bool ServerTasks::enqueue(Kind kind, std::function<void()> work, std::function<void()> done,
                          std::size_t maxWaiting) {
  if (exitBegun()) return false;
  std::deque<Waiting>& queue = waitingTasks()[kind];
  if (!queue.empty() && !running(kind)) startNextWaiting(kind);  // none runs: the first waiting goes first
  if (queue.empty() && !running(kind)) return start(kind, std::move(work), std::move(done));
  if (queue.size() >= maxWaiting) return false;
  queue.push_back(Waiting{std::move(work), std::move(done)});
  logger().information(std::string("ServerTasks : ") + nameOf(kind) + " waits for the one before it (" +
                       std::to_string(queue.size()) + " waiting)");
  return true;
}

std::size_t ServerTasks::waiting(Kind kind) {
  auto it = waitingTasks().find(kind);
  return it == waitingTasks().end() ? 0 : it->second.size();
}

bool ServerTasks::running(Kind kind) {
  Platform::MutexLock lock(g_tasksMutex);
  return table().tasks.count(kind) != 0;
}

void ServerTasks::cancel(Kind kind) {
  {
    Platform::MutexLock lock(g_tasksMutex);
    auto it = table().tasks.find(kind);
    if (it == table().tasks.end()) return;
    interrupt(*it->second, Platform::InterruptWhy::UserCancelled);
  }
  logger().information(std::string("ServerTasks : ") + nameOf(kind) + " was cancelled by the user");
}

bool ServerTasks::stopAll(std::chrono::milliseconds bound) {
  dropWaiting();
  std::vector<std::pair<Kind, std::shared_ptr<Task>>> all;
  {
    Platform::UniqueLock lock(g_tasksMutex);
    for (const auto& entry : table().tasks) {
      interrupt(*entry.second, Platform::InterruptWhy::Exiting);
      all.emplace_back(entry.first, entry.second);
    }
    const auto until = Clock::now() + bound;
    const auto allEnded = [&all]() PX_REQUIRES(g_tasksMutex) {
      for (const auto& entry : all)
        if (!entry.second->ended) return false;
      return true;
    };
    while (!allEnded() && Clock::now() < until) lock.waitFor(table().ended, std::chrono::milliseconds(20));
  }
  bool left = false;
  for (const auto& entry : all) {
    bool ended = false;
    {
      Platform::MutexLock lock(g_tasksMutex);
      ended = entry.second->ended;
    }
    if (ended) {
      forget(entry.first, entry.second);
    } else {
      left = true;
      logger().error(std::string("ServerTasks : ") + nameOf(entry.first) + " did not end in time");
    }
  }
  return !left;
}

bool ServerTasks::anyLeft() {
  Platform::MutexLock lock(g_tasksMutex);
  return !table().tasks.empty();
}

}  // namespace Quovan
