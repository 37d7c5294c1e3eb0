#include "client/engine/ServerNotices.h"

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
  if (m_toldOnce && at - m_toldAtMs < HOLD.count()) return;  // held
  Notice notice = Notice::Lost;
  if (now == State::Silent) notice = Notice::NotAnswering;
  if (now == State::Reached) notice = m_told == State::Lost ? Notice::ReachedAgain : Notice::AnswersAgain;
  m_told = now;
  m_toldOnce = true;
  m_toldAtMs = at;
  m_tell(notice);
}
