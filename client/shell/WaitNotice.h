// The notice shown while the program waits for the server on the user's
// behalf (a sign-in, an update check): what is waited on, the time left as
// a bar that empties, and Cancel.
//
// Design. A small frame without a parent, on top, shown at once. Whoever
// shows it keeps it up to date: `showLeft` with the share of the wait's
// budget left, or `countDown`, which lets a timer of the notice's own empty
// the bar until the given end. Cancel calls the function given; the notice
// stays until its owner destroys it (`Destroy`, as every toolkit window).
//
// `WaitLoop` is the loop such a wait runs the windows' events in: while it
// lives the toolkit's own log is held (shown once the wait is over, not in a
// box from inside it); `turn` dispatches the events of up to a tenth of a
// second, then the thread events and pending calls.
//
// Threads: main thread only (a toolkit window, the main thread's loop).
#pragma once

#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <string>

class wxGauge;

namespace Quovan {

class WaitNotice : public wxFrame {
 public:
  // `text`: what is waited on, shown as given and wrapped (TextWrap.h); `name`: the window's name
  // (tests find the notice by it); `onCancel`: what Cancel does.
  WaitNotice(const std::string& text, const char* name, std::function<void()> onCancel);
  // The share of the budget still left, 0 to 1.
  void showLeft(double share);
  // Empties the bar by itself from now until `end` (`whole` is the budget).
  void countDown(std::chrono::steady_clock::time_point end, std::chrono::milliseconds whole);

 private:
  static constexpr int RANGE = 1000;
  std::function<void()> m_onCancel;
  wxGauge* m_left;
  wxTimer m_timer;
  std::chrono::steady_clock::time_point m_end;
  std::chrono::milliseconds m_whole{1};
};

class WaitLoop {
 public:
  WaitLoop() : m_active(&m_loop) { wxLog::Suspend(); }
  ~WaitLoop() { wxLog::Resume(); }
  WaitLoop(const WaitLoop&) = delete;
  WaitLoop& operator=(const WaitLoop&) = delete;
  void turn();

 private:
  wxGUIEventLoop m_loop;
  wxEventLoopActivator m_active;
};

}  // namespace Quovan
