// The steps of the volume's operations at which tests act (setStepHook):
// nothing happens at a step unless a hook is set.
#include "client/volume/VolumeOps.h"
#include "platform/ThreadSafety.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace PxVolume {

namespace {

Platform::Mutex stepHookMutex;
std::shared_ptr<std::function<void(const std::string&, const std::string&)>> stepHook PX_GUARDED_BY(stepHookMutex);
std::atomic<bool> stepHookSet{false};

}  // namespace

void setStepHook(std::function<void(const std::string& step, const std::string& cachePath)> hook) {
  Platform::MutexLock lock(stepHookMutex);
  stepHook = hook ? std::make_shared<std::function<void(const std::string&, const std::string&)>>(std::move(hook))
                  : nullptr;
  stepHookSet = stepHook != nullptr;
}

void atStep(const char* step, const std::string& cachePath) {
  if (!stepHookSet.load()) return;
  std::shared_ptr<std::function<void(const std::string&, const std::string&)>> hook;
  {
    Platform::MutexLock lock(stepHookMutex);
    hook = stepHook;
  }
  if (hook) (*hook)(step, cachePath);
}

}  // namespace PxVolume
