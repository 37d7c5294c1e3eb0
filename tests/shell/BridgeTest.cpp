// The event bridge: each code reaches its window's handler through the
// toolkit's queue, with its own copy of the text; unknown codes are logged
// and dropped; nothing is queued where the window does not exist; a post
// from the main thread runs only once the event loop processes it.
#include "ShellEnv.h"

#include "client/engine/UiEvents.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/event.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Received {
  std::string target;
  wxEventType type;
  std::string text;
  int value;
};

// A window stand-in that connects every bridge type, like the windows do.
class Recorder : public wxEvtHandler {
 public:
  Recorder(std::string name, std::vector<Received>& out) : m_name(std::move(name)), m_out(out) {
    for (auto* type : {&UiEvt::CREATE_PROGRESS_DIALOG, &UiEvt::CLOSE_PROGRESS_DIALOG, &UiEvt::UPDATE_PROGRESS_DIALOG,
                       &UiEvt::PULSE_PROGRESS_DIALOG, &UiEvt::SHOW_NOTIFICATION, &UiEvt::SHOW_MESSAGE,
                       &UiEvt::SHOW_2FA_DIALOG, &UiEvt::SHOW_DEV_AUTH_DIALOG, &UiEvt::SHOW_DEV_SESSION_TIMEOUT_DIALOG,
                       &UiEvt::SHOW_SETTINGS_DIALOG, &UiEvt::UNMOUNT_DRIVE, &UiEvt::SERVER_REACHABILITY,
                       &UiEvt::DRIVE_CONNECTION})
      Bind(*type, &Recorder::onEvent, this);
  }

 private:
  void onEvent(wxThreadEvent& e) { m_out.push_back({m_name, e.GetEventType(), e.GetString().utf8_string(), e.GetInt()}); }
  std::string m_name;
  std::vector<Received>& m_out;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ShellTest::startConsoleToolkit(); }
  void TearDown() override { setUiEventTargets(nullptr, nullptr, nullptr, nullptr); }
  void processEvents() { wxAppConsole::GetInstance()->ProcessPendingEvents(); }

  std::vector<Received> got;
  Recorder dialog{"dialog", got};
  Recorder twoFA{"2fa", got};
  Recorder devAuth{"devauth", got};
  Recorder devSession{"devsession", got};
};

TEST_F(BridgeTest, EachCodeReachesItsWindowWithItsTypeTextAndValue) {
  setUiEventTargets(&dialog, &twoFA, &devAuth, &devSession);
  struct Case {
    uiEventType code;
    wxEventType type;
    std::string target;
  };
  const std::vector<Case> cases = {
      {CREATE_PROGRESS_DIALOG, UiEvt::CREATE_PROGRESS_DIALOG, "dialog"},
      {UPDATE_PROGRESS_DIALOG, UiEvt::UPDATE_PROGRESS_DIALOG, "dialog"},
      {PULSE_PROGRESS_DIALOG, UiEvt::PULSE_PROGRESS_DIALOG, "dialog"},
      {CLOSE_PROGRESS_DIALOG, UiEvt::CLOSE_PROGRESS_DIALOG, "dialog"},
      {SHOW_NOTIFICATION, UiEvt::SHOW_NOTIFICATION, "dialog"},
      {SHOW_2FA_DIALOG, UiEvt::SHOW_2FA_DIALOG, "2fa"},
      {SHOW_DEV_AUTH_DIALOG, UiEvt::SHOW_DEV_AUTH_DIALOG, "devauth"},
      {SHOW_DEV_SESSION_TIMEOUT_DIALOG, UiEvt::SHOW_DEV_SESSION_TIMEOUT_DIALOG, "devsession"},
      {SHOW_SETTINGS_DIALOG, UiEvt::SHOW_SETTINGS_DIALOG, "dialog"},
      {UNMOUNT_DRIVE, UiEvt::UNMOUNT_DRIVE, "dialog"},
      {SHOW_MESSAGE, UiEvt::SHOW_MESSAGE, "dialog"},
      {SERVER_REACHABILITY, UiEvt::SERVER_REACHABILITY, "dialog"},
      {DRIVE_CONNECTION, UiEvt::DRIVE_CONNECTION, "dialog"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string text = "text " + std::to_string(i) + " \xC3\xA9";  // UTF-8 survives
    uiPostEvent(cases[i].code, text, static_cast<int>(i) + 1);
  }
  ASSERT_TRUE(got.empty()) << "handlers run only from the event loop";
  processEvents();
  ASSERT_EQ(cases.size(), got.size());
  // Each window runs its own queue; order across windows is not defined.
  std::sort(got.begin(), got.end(), [](const Received& a, const Received& b) { return a.value < b.value; });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(static_cast<int>(cases[i].code));
    EXPECT_EQ(cases[i].target, got[i].target);
    EXPECT_EQ(cases[i].type, got[i].type);
    EXPECT_EQ("text " + std::to_string(i) + " \xC3\xA9", got[i].text);
    EXPECT_EQ(static_cast<int>(i) + 1, got[i].value);
  }
  // Every code has a type of its own.
  for (size_t i = 0; i < cases.size(); ++i)
    for (size_t j = i + 1; j < cases.size(); ++j) EXPECT_NE(cases[i].type, cases[j].type);
}

TEST_F(BridgeTest, UnknownCodesAreLoggedAndNothingIsQueued) {
  setUiEventTargets(&dialog, &twoFA, &devAuth, &devSession);
  PxTest::LogCapture log("pxwendrix");
  for (int code : {5, -1, 14, 1000}) uiPostEvent(static_cast<uiEventType>(code), "x", 1);
  processEvents();
  EXPECT_TRUE(got.empty());
  for (int code : {5, -1, 14, 1000})
    EXPECT_TRUE(log.contains("uiPostEvent Unknown event : " + std::to_string(code) + "\n")) << log.all();
  EXPECT_EQ(4, log.count(Poco::Message::PRIO_ERROR));
}

TEST_F(BridgeTest, NothingIsQueuedWhereTheWindowDoesNotExist) {
  PxTest::LogCapture log("pxwendrix");
  // Before the windows exist, every post is dropped silently.
  setUiEventTargets(nullptr, nullptr, nullptr, nullptr);
  uiPostEvent(SHOW_MESSAGE, "lost", 1);
  uiPostEvent(SHOW_2FA_DIALOG, "", 1);
  // Only the sign-in window: the dialogs' codes go nowhere.
  setUiEventTargets(&dialog, nullptr, nullptr, nullptr);
  uiPostEvent(SHOW_2FA_DIALOG, "", 1);
  uiPostEvent(SHOW_DEV_AUTH_DIALOG, "code", 1);
  uiPostEvent(SHOW_DEV_SESSION_TIMEOUT_DIALOG, "", 1);
  uiPostEvent(SHOW_NOTIFICATION, "kept", 1);
  // A window taken away (about to be destroyed) gets nothing more.
  setUiEventTargets(nullptr, nullptr, nullptr, nullptr);
  uiPostEvent(SHOW_MESSAGE, "late", 1);
  processEvents();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("kept", got[0].text);
  EXPECT_EQ("", log.all());
}

TEST_F(BridgeTest, PostsFromWorkerThreadsArriveInOrderPerThread) {
  setUiEventTargets(&dialog, &twoFA, &devAuth, &devSession);
  const int perThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < perThread; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        uiPostEvent(t % 2 ? SHOW_NOTIFICATION : SHOW_DEV_AUTH_DIALOG, text, 1);
        text.assign("overwritten");  // the event has its own copy
      }
    });
  for (auto& th : threads) th.join();
  processEvents();
  ASSERT_EQ(4u * perThread, got.size());
  std::vector<int> next(4, 0);
  for (const auto& r : got) {
    int t = std::stoi(r.text.substr(0, r.text.find(':')));
    int i = std::stoi(r.text.substr(r.text.find(':') + 1));
    EXPECT_EQ(next[t], i) << r.text;
    next[t] = i + 1;
    EXPECT_EQ(t % 2 ? "dialog" : "devauth", r.target);
  }
}

}  // namespace
