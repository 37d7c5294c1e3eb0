#include "client/engine/UiEvents.h"

#include "platform/ThreadSafety.h"

#include <Poco/Logger.h>
#include <Poco/Mutex.h>

#include <utility>

namespace {

// Both never destroyed: FUSE and worker threads may post while the process
// exits and runs the destructors of statics.
Platform::Mutex& sinkMutex() {
  static Platform::Mutex* m = new Platform::Mutex;
  return *m;
}

// Null means "drop the event".
std::shared_ptr<UiEventSink>& currentSink() PX_REQUIRES(sinkMutex()) {
  static auto* sink = new std::shared_ptr<UiEventSink>;
  return *sink;
}

// The innermost hold of the calling thread (null: post).
thread_local UiEventHold* t_hold = nullptr;

}  // namespace

UiEventHold::UiEventHold() : m_outer(t_hold) { t_hold = this; }

UiEventHold::~UiEventHold() { t_hold = m_outer; }

std::vector<HeldUiEvent> UiEventHold::take() {
  std::vector<HeldUiEvent> events;
  events.swap(m_events);
  return events;
}

bool isKnownUiEventType(int type) { return type >= CREATE_PROGRESS_DIALOG && type <= DRIVE_CONNECTION && type != 5; }

std::shared_ptr<UiEventSink> setUiEventSink(std::shared_ptr<UiEventSink> sink) {
  Platform::MutexLock lock(sinkMutex());
  std::swap(currentSink(), sink);
  return sink;
}

void uiPostEvent(uiEventType type, const std::string& text, int value) {
  if (!isKnownUiEventType(static_cast<int>(type))) {
    Poco::Logger::get("pxwendrix").error("uiPostEvent Unknown event : " + std::to_string(static_cast<int>(type)));
    return;
  }
  if (t_hold) {
    t_hold->m_events.push_back(HeldUiEvent{type, text, value});
    return;
  }
  std::shared_ptr<UiEventSink> sink;
  {
    Platform::MutexLock lock(sinkMutex());
    sink = currentSink();
  }
  if (sink) sink->postEvent(type, text, value);
}
