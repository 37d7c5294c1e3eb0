/*
 * Takes the process from signal set-up to its end. prepareSignals stores the parent id and blocks
 * the stop signals; threads started later inherit that mask, so the signals stay pending until
 * waitForStop collects them. announcePorts belongs between the two, once the ports are known.
 */
#include "testserver/Lifecycle.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace PxServer {

static pid_t g_parent = 0;

void prepareSignals() {
    g_parent = ::getppid();
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool announcePorts(const std::vector<std::pair<std::string, int>>& ports, const std::string& portFile, bool quiet) {
    std::string line = "pxtestserver";
    std::string file;
    for (const auto& p : ports) {
        line += " " + p.first + "=" + std::to_string(p.second);
        file += p.first + "=" + std::to_string(p.second) + "\n";
    }
    if (!quiet) std::cout << line << std::endl;
    if (portFile.empty()) return true;
    // Written beside and renamed, so a reader never sees half a file.
    std::string tmp = portFile + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << file;
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), portFile.c_str()) == 0;
}

void waitForStop(bool watchParent) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
        // The 200 ms limit turns the wait into a poll. An orphaned process gets a new parent, so
        // getppid then differs from the stored id.
        struct timespec ts = {0, 200 * 1000 * 1000};
        int sig = ::sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM) return;
        if (watchParent && ::getppid() != g_parent) return;
    }
}

}  // namespace PxServer
