// The mount thread as the shell sees it.
#pragma once

#if __has_include("client/fusethread.h")
#include "client/fusethread.h"
#else
#include "connector/Record.h"

#include <Poco/Activity.h>

#include <atomic>
#include <string>

// TEMPORARY stand-in until the volume's mount thread lands: mounts nothing.
namespace Quovan {
class FuseThread {
 public:
  FuseThread(Quovan::RecordList settings, std::string mountPoint)
      : _mountPoint(std::move(mountPoint)), _settings(std::move(settings)), _activity(this, &FuseThread::mainloop) {}
  Poco::Activity<FuseThread>& activity() { return _activity; }
  void mainloop() { _stopped = true; }
  void stopActivity() { _activity.wait(); }
  std::atomic<bool> debug{false};

 private:
  std::string _mountPoint;
  Quovan::RecordList _settings;
  Poco::Activity<FuseThread> _activity;
  std::atomic<bool> _stopped{false};
};
}  // namespace Quovan
#endif
