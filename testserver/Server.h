// What all handlers share: the state, the recorder, the fault table, the data
// root and the addresses of the listeners (for redirects to the second
// address). One object per process, made by main before the listeners start
// and never destroyed while they run.
#pragma once

#include <map>
#include <string>

#include "testserver/Exchange.h"
#include "testserver/Faults.h"
#include "testserver/Recorder.h"
#include "testserver/ShareState.h"
#include "testserver/State.h"

namespace PxServer {

struct Server {
    State state;
    ShareState shares;                          // the sharing calls' state
    Recorder recorder;
    FaultTable faults;
    std::string dataRoot;                       // folder that holds one folder per profile
    std::string stagingRoot;                    // unfinished uploads, outside the data root
    std::map<std::string, int> ports;           // listener name -> port ("http", "https", "http2", "https2")
    bool verbose = false;
    // Close every connection after its reply (command line); the setting
    // "keepalive" "0" does the same at run time.
    bool closeAfterReply = false;

    // Whether this reply closes its connection.
    bool closesConnections() const;

    // The base address ("http://127.0.0.1:PORT") of a listener, empty when absent.
    std::string baseUrl(const std::string& listener) const;
};

// Reply of a call that needs a session and has none; true when the session is
// valid (its profile in `profile`).
bool requireSession(Server& srv, Exchange& ex, std::string& profile);

}  // namespace PxServer
