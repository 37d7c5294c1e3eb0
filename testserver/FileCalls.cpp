#include "testserver/FileCalls.h"

namespace PxServer {

bool handleFileCall(Server&, Exchange&) { return false; }

}  // namespace PxServer
