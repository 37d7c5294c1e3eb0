// Mounts the volume without the desktop shell, for the volume benchmark
// (scripts/bench-volume.sh): the process sets up logging from "config.xml" in
// the working directory exactly as the application does at start-up (so the
// shipped configuration file decides the log level), builds the engine, signs
// in with a password and runs the mount thread until SIGINT or SIGTERM, then
// unmounts. With --heartbeat it also beats as the application's sign-in window
// does (every 30 s there): each beat sends the unsent changes in the
// background and probes a server that stopped answering.
//
//   volume_mount --url URL --profile NAME --password PW --mount DIR [--heartbeat SECONDS]
//
// HOME decides where the cache tree, the settings database and the log go.
#include "client/shell/App.h"
#include "client/engine/Engine.h"
#include "client/settings/ConfigFile.h"
#include "client/volume/MountThread.h"
#include "client/volume/Volume.h"
#include "connector/Constants.h"
#include "platform/Memory.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <pthread.h>

int main(int argc, char** argv) {
  std::string url, profile, password, mountPoint;
  int heartbeatSeconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--url") url = argv[i + 1];
    else if (key == "--profile") profile = argv[i + 1];
    else if (key == "--password") password = argv[i + 1];
    else if (key == "--mount") mountPoint = argv[i + 1];
    else if (key == "--heartbeat") heartbeatSeconds = std::atoi(argv[i + 1]);
  }
  if (url.empty() || profile.empty() || mountPoint.empty()) {
    std::cerr << "usage: volume_mount --url URL --profile NAME --password PW --mount DIR [--heartbeat SECONDS]\n";
    return 2;
  }

  // As the application does at its start (client/main.cpp).
  Platform::boundHeapArenas();

  // The mount thread and FUSE's workers inherit this mask: the signals are
  // taken by sigwait below only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Quovan::Util::setupLogging(Quovan::Util::readXml(Quovan::QUOVAN_CONFIG), "Wendrix");
  Pexoria* engine = Pexoria::Instance();
  PxVolume::Volume::attach(*engine);
  auto record = std::make_shared<Quovan::Record>();
  (*record)[Quovan::URL_KEY] = url;
  (*record)[Quovan::PROFILE_KEY] = profile;
  (*record)[Quovan::PASSWORD_KEY] = password;
  (*record)[Quovan::LOGINMODE_KEY] = "0";
  Quovan::RecordList settings{record};
  engine->setServerSettings(settings);
  std::string message;
  if (!engine->setupServerConnections(message)) {
    std::cerr << "volume_mount: sign-in failed: " << message << "\n";
    return 1;
  }

  Quovan::FuseThread thread(engine->getServerSettings(), mountPoint);
  thread.start();
  if (heartbeatSeconds > 0) {
    const timespec beat{heartbeatSeconds, 0};
    while (sigtimedwait(&stopSignals, nullptr, &beat) < 0) {
      if (errno == EAGAIN) engine->tick();
    }
  } else {
    int signal = 0;
    sigwait(&stopSignals, &signal);
  }
  thread.stopActivity();
  std::fflush(stdout);
  return 0;
}
