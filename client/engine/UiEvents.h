// The event bridge's entry point: the only way from worker code (the engine's
// flows, the file-system operations, the mount thread) to the windows.
//
// Design. `uiPostEvent` hands the event to one replaceable target, the
// `UiEventSink`. The windows install a sink that queues the event at the
// window that handles its code; until then (and in tests) the default sink
// drops every event, so the engine runs without any window. Posting is
// callable from any thread: the sink pointer is read under a mutex and the
// sink is called outside it on a shared copy, so replacing the sink while
// another thread posts never calls a destroyed sink.
//
// A thread may hold its posts back (UiEventHold): while a hold lives on a
// thread, what that thread posts is kept, in order, in the hold instead of
// reaching the sink; whoever owns the hold posts them later (the sign-in's
// thread hands its events to the main thread this way, so that they come in
// the order they would have come had the sign-in run there).
//
// Lock order: the bridge's one mutex (in UiEvents.cpp) is a leaf; no other
// lock is taken while it is held and the sink is never called under it.
#pragma once

#include <memory>
#include <string>
#include <vector>

enum uiEventType {
  CREATE_PROGRESS_DIALOG = 0,
  UPDATE_PROGRESS_DIALOG = 1,
  PULSE_PROGRESS_DIALOG = 2,
  CLOSE_PROGRESS_DIALOG = 3,
  SHOW_NOTIFICATION = 4,
  // 5 is not assigned.
  SHOW_2FA_DIALOG = 6,
  SHOW_DEV_AUTH_DIALOG = 7,
  SHOW_DEV_SESSION_TIMEOUT_DIALOG = 8,
  SHOW_SETTINGS_DIALOG = 9,
  UNMOUNT_DRIVE = 10,
  SHOW_MESSAGE = 11,
  // The server was lost (value SERVER_LOST), can be reached again
  // (SERVER_REACHED_AGAIN), does not answer (SERVER_NOT_ANSWERING) or
  // answers again (SERVER_ANSWERS_AGAIN); the text is its address.
  SERVER_REACHABILITY = 12,
  // The drive is not connected (value 0; the text says why) or is mounted
  // (value 1; the text is its mount point).
  DRIVE_CONNECTION = 13
};

// The values of a SERVER_REACHABILITY event.
enum ServerReachabilityValue {
  SERVER_LOST = 0,
  SERVER_REACHED_AGAIN = 1,
  SERVER_NOT_ANSWERING = 2,
  SERVER_ANSWERS_AGAIN = 3,
};

// Whether the code names an assigned event.
bool isKnownUiEventType(int type);

// Receives every posted event of a known code. Called on the posting thread;
// an implementation must be thread-safe and must not block for long.
class UiEventSink {
 public:
  virtual ~UiEventSink() = default;
  virtual void postEvent(uiEventType type, const std::string& text, int value) = 0;
};

// Installs `sink` as the target of every later post and returns the previous
// one (null when the default, dropping target was in place). Passing null
// restores the default.
std::shared_ptr<UiEventSink> setUiEventSink(std::shared_ptr<UiEventSink> sink);

// Posts an event. A code outside the table is logged as an error on
// "pxwendrix" with its number and nothing is posted.
void uiPostEvent(uiEventType type, const std::string& text, int value);

// One event as posted.
struct HeldUiEvent {
  uiEventType type;
  std::string text;
  int value;
};

// While it lives, the events the creating thread posts are kept here (in
// order) rather than posted. Holds nest: the innermost keeps them. Owned by
// its thread; `take` may be called on any thread once that thread no longer
// posts (the hand-over orders it).
class UiEventHold {
 public:
  UiEventHold();
  ~UiEventHold();
  UiEventHold(const UiEventHold&) = delete;
  UiEventHold& operator=(const UiEventHold&) = delete;
  // The kept events, in the order posted; the hold is empty afterwards.
  std::vector<HeldUiEvent> take();

 private:
  friend void uiPostEvent(uiEventType type, const std::string& text, int value);
  UiEventHold* m_outer;
  std::vector<HeldUiEvent> m_events;
};
