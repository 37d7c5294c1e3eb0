// The call limits of a mounted volume's test shortened for its life, in the
// product's own ratio: a call's silence, the minimum rate's window and a
// program call's budget all take `limit`; the calls' own time-outs, far
// above it, decide nothing. Put back as they were at its end. And the
// fixture of a mounted volume with such limits.
#pragma once

#include "MountedVolume.h"

#include "client/engine/Engine.h"
#include "connector/CallBudget.h"
#include "connector/CallClock.h"
#include "connector/Network.h"

#include <chrono>
#include <memory>

namespace PxTest {

class ShortCallLimits {
 public:
  ShortCallLimits(std::chrono::milliseconds limit, Pexoria& engine) : _budget(Quovan::CallBudget::limit()) {
    Quovan::CallClock::setNoProgressLimit(limit);
    Quovan::CallClock::setMinimumRate(Quovan::CallClock::MIN_TRANSFER_RATE, limit);
    Quovan::CallBudget::setLimit(limit);
    longTimeOuts(engine);
  }
  ~ShortCallLimits() {
    Quovan::CallClock::setNoProgressLimit(Quovan::CallClock::DEFAULT_NO_PROGRESS_LIMIT);
    Quovan::CallClock::setMinimumRate(Quovan::CallClock::MIN_TRANSFER_RATE, Quovan::CallClock::DEFAULT_RATE_WINDOW);
    Quovan::CallBudget::setLimit(_budget);
  }
  ShortCallLimits(const ShortCallLimits&) = delete;
  ShortCallLimits& operator=(const ShortCallLimits&) = delete;

  // Every call's own time-out far above the limit (a new mount's too).
  static void longTimeOuts(Pexoria& engine) {
    auto connector = engine.connector();
    Quovan::QuovanConnector::Timeouts t = connector->getTimeouts();
    t.fileList = t.download = t.upload = t.uploadChunk = t.explorer = t.lock = t.fileInfo = t.serverStatus = 120;
    connector->setTimeouts(t);
  }

 private:
  std::chrono::milliseconds _budget;
};

}  // namespace PxTest

// A mounted volume whose limits are LIMIT_MS for each test.
template <int LIMIT_MS>
class ShortLimitsVolumeTest : public MountedVolumeTest {
 protected:
  static constexpr std::chrono::milliseconds LIMIT{LIMIT_MS};
  void SetUp() override {
    MountedVolumeTest::SetUp();
    if (IsSkipped()) return;
    limits = std::make_unique<PxTest::ShortCallLimits>(LIMIT, volume->engine());
  }
  void TearDown() override {
    MountedVolumeTest::TearDown();
    limits.reset();
  }
  std::unique_ptr<PxTest::ShortCallLimits> limits;
};
