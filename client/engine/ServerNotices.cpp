#include "client/engine/ServerNotices.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<ServerNotices::TimeSource> g_timeSource{nullptr};

std::int64_t nowMs() {
  if (const ServerNotices::TimeSource source = g_timeSource.load()) return source();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ServerNotices::ServerNotices(Tell tell) : m_tell(std::move(tell)) {}

ServerNotices::~ServerNotices() {
  {
    Platform::MutexLock lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_timer.joinable()) m_timer.join();
}

void ServerNotices::run() {
  Platform::UniqueLock lock(m_mutex);
  while (!m_stopping) {
    settle();
    const std::int64_t left = heldForMs();
    // Nothing held: asleep until a change is.
    lock.waitFor(m_wake, std::chrono::milliseconds(left < 0 ? HOLD.count() * 60 : std::max<std::int64_t>(left, 10)));
  }
}

std::int64_t ServerNotices::heldForMs() {
  if (!m_everReached) return -1;
  const State now = m_state == State::Unknown ? State::Reached : m_state;
  if (now == m_told) return -1;
  return std::max<std::int64_t>(m_toldAtMs + HOLD.count() - nowMs(), 0);
}

void ServerNotices::setTimeSource(TimeSource source) { g_timeSource = source; }

bool ServerNotices::reachability(bool reachable) {
  Platform::MutexLock lock(m_mutex);
  const State before = m_state;
  if (reachable) {
    m_state = State::Reached;
    m_everReached = true;
  } else if (m_state != State::Silent) {
    // A server that does not answer is not told as lost as well.
    m_state = State::Lost;
  }
  settle();
  return reachable && before != State::Reached;
}

void ServerNotices::notAnswering() {
  Platform::MutexLock lock(m_mutex);
  // A server told as lost is not told again as not answering.
  if (m_state != State::Lost) m_state = State::Silent;
  settle();
}

void ServerNotices::flush() {
  Platform::MutexLock lock(m_mutex);
  settle();
}

void ServerNotices::restart() {
  Platform::MutexLock lock(m_mutex);
  m_state = State::Unknown;
  m_everReached = false;
  m_told = State::Reached;
}

void ServerNotices::settle() {
  // Until the server was reached, nothing of it is the volume's to tell.
  if (!m_everReached) return;
  const State now = m_state == State::Unknown ? State::Reached : m_state;
  if (now == m_told) return;
  const std::int64_t at = nowMs();
  if (m_toldOnce && at - m_toldAtMs < HOLD.count()) {
    // Held: the timer tells it at the hold's end if it still stands.
    if (!m_timer.joinable() && !m_stopping) m_timer = std::thread([this] { run(); });
    m_wake.notify_one();
    return;
  }
  Notice notice = Notice::Lost;
  if (now == State::Silent) notice = Notice::NotAnswering;
  if (now == State::Reached) notice = m_told == State::Lost ? Notice::ReachedAgain : Notice::AnswersAgain;
  m_told = now;
  m_toldOnce = true;
  m_toldAtMs = at;
  m_tell(notice);
}
