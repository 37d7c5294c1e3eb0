// What the volume tells the user, caught for a test: the server's reachability
// changes and the notifications, from any thread (one mutex guards both
// lists). `SinkScope` installs a fresh sink for its life and puts the one it
// replaced back when it ends, also when an assertion ends the test early.
#pragma once

#include "client/engine/UiEvents.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The server's state changes and the notifications.
class ValueSink : public UiEventSink {
 public:
  void postEvent(uiEventType type, const std::string& text, int value) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (type == SERVER_REACHABILITY) values.push_back(value);
    if (type == SHOW_NOTIFICATION) notices.push_back(text);
  }
  // How often the server's state changed to `value`.
  int count(int value) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (int v : values) n += v == value ? 1 : 0;
    return n;
  }
  // The notifications that hold `part`.
  std::vector<std::string> noticesWith(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> found;
    for (const auto& n : notices)
      if (n.find(part) != std::string::npos) found.push_back(n);
    return found;
  }
  std::mutex mutex;
  std::vector<int> values;
  std::vector<std::string> notices;
};

// The notifications alone, for a sink a test installs itself.
class Notifications : public UiEventSink {
 public:
  void postEvent(uiEventType type, const std::string& text, int) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (type == SHOW_NOTIFICATION) texts.push_back(text);
  }
  bool any(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& text : texts)
      if (text.find(part) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

// Installs a sink for the life of a test.
struct SinkScope {
  SinkScope() : sink(std::make_shared<ValueSink>()), previous(setUiEventSink(sink)) {}
  ~SinkScope() { setUiEventSink(previous); }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;
  ValueSink* operator->() { return sink.get(); }
  std::shared_ptr<ValueSink> sink;
  std::shared_ptr<UiEventSink> previous;
};
