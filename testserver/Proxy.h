// The loopback HTTP forward proxy of the proxy tests (pxtestserver --proxy).
#pragma once

#include "testserver/Options.h"

namespace PxServer {

int runProxy(const Options& o);

}  // namespace PxServer
