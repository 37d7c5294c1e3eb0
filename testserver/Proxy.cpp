#include "testserver/Proxy.h"

#include <iostream>

namespace PxServer {

int runProxy(const Options&) {
    std::cerr << "pxtestserver: proxy mode is not built yet\n";
    return 1;
}

}  // namespace PxServer
