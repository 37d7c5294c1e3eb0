// What the user is told of the server's state: one notice per change.
//
// The connection's calls report their verdicts as they come, from any
// thread: reached, could not reach, went without an answer. Calls that ran
// side by side report contradicting verdicts within milliseconds of each
// other (one that waited out its limit ends just after another was
// answered), and each would be a change of state. So a change is told at
// once only when no notice was told in the last HOLD; otherwise it is held,
// and told when the hold ends (by the hold's own timer thread, or a verdict
// or heartbeat that comes first) if the state still differs from what the
// user was last told. A flap that is back where it was within the hold is
// not told at all.
//
// Which changes are told: a loss or a silence only once the server had been
// reached in this session (a server never reached is the sign-in's to
// report); a return only after a told loss or silence; a server that does not
// answer is not lost as well, nor the reverse, until it was reached again.
//
// Threads and locks: one mutex guards the state and is held while a notice
// is told (the Tell callback runs under it, so notices leave in the order
// they were decided); it is taken before any lock the callback takes and
// under none of the engine's. The timer thread starts with the first change
// held, waits for the end of each hold and tells what still stands; it ends
// (joined) with the object.
#pragma once

#include "platform/ThreadSafety.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

class ServerNotices {
 public:
  enum class Notice { Lost, ReachedAgain, NotAnswering, AnswersAgain };
  using Tell = std::function<void(Notice)>;
  // Milliseconds of a steady clock (tests drive one of their own).
  using TimeSource = std::int64_t (*)();

  // How long after a notice a change of state waits to be told.
  static constexpr std::chrono::milliseconds HOLD{1000};

  explicit ServerNotices(Tell tell);
  ~ServerNotices();
  ServerNotices(const ServerNotices&) = delete;
  ServerNotices& operator=(const ServerNotices&) = delete;

  // A call reached the server (a reply) or could not reach it. Whether the
  // server counts as reached now after it did not (or was not known yet).
  bool reachability(bool reachable) PX_EXCLUDES(m_mutex);
  // A call went without an answer for its limit.
  void notAnswering() PX_EXCLUDES(m_mutex);
  // Tells a held change that still stands, once its hold passed (the
  // heartbeat).
  void flush() PX_EXCLUDES(m_mutex);
  // A new session: nothing known of it, nothing told of it, nothing held.
  void restart() PX_EXCLUDES(m_mutex);

  // The time the holds are measured in; null: the system's steady clock.
  static void setTimeSource(TimeSource source);

 private:
  enum class State { Unknown, Reached, Lost, Silent };
  // Tells the state when it differs from what was told and the hold passed;
  // otherwise has the timer wait for the hold's end.
  void settle() PX_REQUIRES(m_mutex);
  // Milliseconds until the hold of a held change ends (-1: none held).
  std::int64_t heldForMs() PX_REQUIRES(m_mutex);
  // The timer thread's loop.
  void run() PX_EXCLUDES(m_mutex);

  const Tell m_tell;
  Platform::Mutex m_mutex;
  State m_state PX_GUARDED_BY(m_mutex) = State::Unknown;
  bool m_everReached PX_GUARDED_BY(m_mutex) = false;
  // What the user was last told: Reached while nothing is wrong as told.
  State m_told PX_GUARDED_BY(m_mutex) = State::Reached;
  bool m_toldOnce PX_GUARDED_BY(m_mutex) = false;
  std::int64_t m_toldAtMs PX_GUARDED_BY(m_mutex) = 0;
  bool m_stopping PX_GUARDED_BY(m_mutex) = false;
  std::condition_variable m_wake;
  std::thread m_timer;  // started under m_mutex; joined by the destructor
};
