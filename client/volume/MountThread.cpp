#include "client/volume/MountThread.h"

#include "client/engine/Engine.h"
#include "client/engine/UiEvents.h"
#include "client/model/PxPath.h"
#include "client/volume/ListingTable.h"
#include "client/volume/Volume.h"
#include "client/volume/EntryPoints.h"
#include "connector/Constants.h"
#include "connector/Network.h"
#include "platform/FuseLoop.h"
#include "platform/FuseMount.h"
#include "platform/Interrupts.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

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

  const int result = Platform::runFuse(static_cast<int>(args.size()), argv.data(), &ops, sizeof ops);
  if (result != 0) {
    threadLog().error("Abnormal termination of fuse thread");
    // FUSE says why on standard error only; what the folder and the system
    // tell is said here, with a command that works on this system.
    std::string why = Platform::prepareMountPoint(_mountPoint, false);
    if (why.empty())
      why = Platform::fuseImplementationName() + " refused to mount the drive at \"" + _mountPoint +
            "\". If a drive is still mounted there, run '" + Platform::manualUnmountCommand() + _mountPoint +
            "' and try again";
    uiPostEvent(SHOW_MESSAGE, "Failed to mount filesystem. " + why, 1);
  } else {
    std::cout << "FUSE Thread Exiting: " << result << std::endl;
    threadLog().information("FUSE Thread Exiting: " + std::to_string(result));
  }
  Pexoria::Instance()->setIsMounted(false);
  _stopped = true;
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
  for (int round = 0; round < 2 && !_stopped && _running; ++round) {
    if (!_ended.tryWait(stopWaitMs.load())) {
      threadLog().trace("stopActivity : the FUSE loop has not ended yet");
      if (round == 0) {
        // Files held open keep the unmounted volume's loop alive: end it.
        Quovan::QuovanConnector::cancelRunningCalls();
        if (Platform::abortFuseConnection(connection))
          threadLog().information("stopActivity Aborted the FUSE connection");
        forceUnmount(_mountPoint);
      }
    }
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
