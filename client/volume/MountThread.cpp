#include "client/volume/MountThread.h"

#include "client/engine/Engine.h"
#include "client/engine/UiEvents.h"
#include "client/model/PxPath.h"
#include "client/volume/ListingTable.h"
#include "client/volume/Volume.h"
#include "client/volume/EntryPoints.h"
#include "client/volume/MountPointWords.h"
#include "connector/UiText.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "platform/FuseLoop.h"
#include "platform/FuseMount.h"
#include "platform/Interrupts.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sys/stat.h>

namespace Quovan {

namespace {

Poco::Logger& threadLog() { return Poco::Logger::get("quovancbfs"); }

std::string settingValue(const Quovan::RecordList& settings, const std::string& key) {
  if (settings.empty() || !settings[0]) return std::string();
  auto it = settings[0]->find(key);
  return it == settings[0]->end() ? std::string() : it->second;
}

// Why the stop did not wait longer for the files held open on the volume.
std::string whyNotWaited() {
  const Platform::InterruptFlag* interrupt = Platform::currentInterruptFlag();
  if (interrupt && interrupt->raised()) {
    switch (interrupt->reason()) {
      case Platform::InterruptWhy::UserCancelled: return "the wait for them was cancelled";
      case Platform::InterruptWhy::OutOfTime: return "the wait for them ran out of its time";
      case Platform::InterruptWhy::Exiting: return "the program exits";
      case Platform::InterruptWhy::Signal: break;
    }
  }
  return "they were waited for as long as the unmount waits";
}

void forceUnmount(const std::string& mountPoint) {
  threadLog().information(Platform::forceUnmountCommandLine(mountPoint));
  Platform::forceUnmount(mountPoint);  // fails harmlessly when nothing is mounted
}

}  // namespace

namespace Util {
std::string getFsName(const Quovan::RecordList& settings) {
  return settingValue(settings, Quovan::PROFILE_KEY) + "@" +
         Quovan::Util::stripScheme(settingValue(settings, Quovan::URL_KEY));
}
}  // namespace Util

FuseThread::FuseThread(Quovan::RecordList settings, std::string mountPoint)
    : _mountPoint(std::move(mountPoint)), _settings(std::move(settings)), _body(*this, &FuseThread::run) {}

FuseThread::~FuseThread() {
  // The body uses this object: never let it outlive it. Its end told is
  // not its end (the thread still returns): the thread is joined.
  if (_running) stopActivity();
  if (_started) _thread.join();
}

void FuseThread::start() {
  if (_started.exchange(true)) return;
  _running = true;
  _thread.setName("FUSE loop");
  _thread.start(_body);
}

void FuseThread::run() {
  try {
    mainloop();
  } catch (...) {
    _running = false;
    _ended.set();
    throw;
  }
  _running = false;
  _ended.set();
}

std::vector<std::string> FuseThread::mountArguments() const {
  return {"/", _mountPoint,
          Platform::fuseMountOptions(debug, Util::getFsName(_settings)) +
              Platform::fuseCacheOptions(PxVolume::LISTING_FRESHNESS_SECONDS)};
}

void FuseThread::mainloop() {
  threadLog().information("Entering Fuse thread");
  forceUnmount(_mountPoint);

  struct fuse_operations ops;
  // The texts stay alive until FUSE has returned.
  const std::vector<std::string> args = mountArguments();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  threadLog().information(" Mount point [" + _mountPoint + "]");
  threadLog().information(" Mount options =  " + args[2]);

  px_fillOperations(ops);
  // Installed before FUSE starts (which would otherwise put a handler of its
  // own in place): an interrupted request ends its web call (EntryPoints).
  Platform::installInterruptHandler(Platform::interruptSignal());
  std::cout << "Mounting. FUSE " << std::endl;
  // The process's file-creation mask stays as it is: the volume's copies,
  // folders and logs are created with explicit private modes.
  Pexoria::Instance()->setIsMounted(true);

  const int result = Platform::runFuse(static_cast<int>(args.size()), argv.data(), &ops, sizeof ops, &_loopEnd);
  if (result != 0) {
    threadLog().error("Abnormal termination of fuse thread");
    // FUSE says why on standard error only; what the folder and the system
    // tell is said here, with a command that works on this system.
    std::string why = PxVolume::prepareMountPoint(_mountPoint, false);
    if (why.empty())
      why = Quovan::fillText(PX_TR("%s refused to mount the drive at “%s”. If a drive is still mounted there, run "
                                   "“%s” and try again"),
                             {Platform::fuseImplementationName(), _mountPoint,
                              Platform::manualUnmountCommand() + _mountPoint});
    uiPostEvent(SHOW_MESSAGE, Quovan::fillText(PX_TR("The drive could not be mounted. %s"), {why}), 1);
  } else {
    std::cout << "FUSE Thread Exiting: " << result << std::endl;
    threadLog().information("FUSE Thread Exiting: " + std::to_string(result));
  }
  // FUSE's threads are joined: the handles the kernel never released (a
  // loop ended by force) are gone with the loop.
  if (VolumeLink* link = Pexoria::Instance()->volumeLink()) static_cast<PxVolume::Volume*>(link)->loopEnded();
  Pexoria::Instance()->setIsMounted(false);
  _stopped = true;
}

bool FuseThread::waitForEnd(long ms, bool interruptible) {
  // In short turns, so that an interrupt is seen soon.
  constexpr long TURN_MS = 100;
  const Platform::InterruptFlag* interrupt = interruptible ? Platform::currentInterruptFlag() : nullptr;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (_stopped || !_running) return true;
    if (interrupt && interrupt->raised()) return false;
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    if (_ended.tryWait(interrupt ? std::min(left, TURN_MS) : left)) return true;
  }
}

bool FuseThread::stopActivity() {
  threadLog().information("stopActivity Unmounting");
  const bool running = !_stopped && _running;
  const long connection = running ? Platform::fuseConnectionOf(_mountPoint) : -1;
  // A FUSE thread stuck in a web call would hold the loop (and the process)
  // for as long as the server likes.
  if (running) {
    // An upload whose request went out whole is given a moment for its
    // answer: cut off, the server may still carry it out after a newer
    // upload of the same file (sent at the last release) and replace it.
    Quovan::QuovanConnector::cancelRunningCalls(true);
    if (!Quovan::QuovanConnector::waitForSentUploads(std::chrono::milliseconds(UPLOAD_ANSWER_GRACE_MS)))
      threadLog().warning("stopActivity An upload's answer did not come in time; its outcome is not known");
    Quovan::QuovanConnector::cancelRunningCalls();
  }
  forceUnmount(_mountPoint);
  threadLog().information("stopActivity FUSE cleaned up");
  // _running turns true when the body is started and false when it has
  // returned, so a never-started object does not wait forever.
  if (!waitForEnd(stopWaitMs.load(), true)) {
    // Files held open keep the unmounted volume's loop alive: end it.
    threadLog().information("stopActivity : files are still open on the volume; " + whyNotWaited() +
                            "; the FUSE loop is ended");
    Quovan::QuovanConnector::cancelRunningCalls();
    if (Platform::abortFuseConnection(connection)) threadLog().information("stopActivity Aborted the FUSE connection");
    _loopEnd.end();
    forceUnmount(_mountPoint);
    waitForEnd(stopWaitMs.load(), false);
  }
  // Releases that ran beside the loop end with their calls (cancelled as
  // above, an upload sent whole spared for its answer; what they could not
  // send stays in the journal).
  if (VolumeLink* link = Pexoria::Instance()->volumeLink()) {
    PxVolume::ReleaseRunner& releases = static_cast<PxVolume::Volume*>(link)->releases();
    for (int round = 0; !releases.drain(std::chrono::milliseconds(200)); ++round) {
      if (round == 20) {
        threadLog().error("stopActivity A release still runs");
        break;
      }
      Quovan::QuovanConnector::cancelRunningCalls(true);
    }
  }
  if (!_stopped && _running) {
    threadLog().error("stopActivity The FUSE loop did not end in time");
    return false;
  }
  threadLog().information("stopActivity Activity Stopped");
  return true;
}

}  // namespace Quovan
