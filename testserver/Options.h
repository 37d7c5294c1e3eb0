// The command line of pxtestserver (see README.md in this folder).
#pragma once

#include <string>

namespace PxServer {

struct Options {
    bool proxy = false;         // run the forward proxy instead of the server
    std::string root;           // data root (server) ; created when missing
    int httpPort = 0;           // 0: a free port
    int httpsPort = 0;
    int http2Port = 0;
    int https2Port = 0;
    std::string certFile;       // HTTPS listeners only with certificate and key
    std::string keyFile;
    std::string clientCaFile;   // ask for client certificates verified by this CA
    bool requireClientCert = false;  // refuse handshakes without such a certificate
    std::string maxTls;         // "1.0" or "1.1": speak no newer TLS version (an outdated server)
    std::string portFile;       // where the chosen ports are written
    std::string proxyUser;      // proxy: Basic credentials required when set
    std::string proxyPassword;
    bool watchParent = true;    // exit when the parent process goes away
    bool verbose = false;
    bool quiet = false;         // no port line on stdout
    bool closeConnections = false;  // close after every reply (no keep-alive)
    int keepAliveMs = 15000;        // an idle kept connection closes after this long
    bool help = false;
};

// Parses argv; false with `error` set on a bad command line.
bool parseOptions(int argc, char** argv, Options& out, std::string& error);
const char* usageText();

}  // namespace PxServer
