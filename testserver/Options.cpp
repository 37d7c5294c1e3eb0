/*
 * Reads the command line from left to right into an Options object, then checks the rules that
 * span several options. Two local helpers consume the word after an option and set the error text
 * themselves. The checks between options wait until the loop is over, so the order of the
 * arguments does not matter to them.
 */
#include "testserver/Options.h"

#include "testserver/Wire.h"

namespace PxServer {

const char* usageText() {
    return "usage: pxtestserver [--root DIR] [--port N] [--https-port N] [--http2-port N] [--https2-port N]\n"
           "                    [--cert FILE --key FILE [--client-ca FILE [--require-client-cert]] [--max-tls 1.0|1.1]]\n"
           "                    [--port-file FILE]\n"
           "                    [--no-watch-parent] [--quiet] [--verbose] [--close-connections] [--keepalive-ms N]\n"
           "       pxtestserver --proxy [--port N] [--proxy-user U --proxy-password P] [--port-file FILE]\n"
           "Ports 0 (the default) take a free port; the chosen ports are printed and written to the port file.\n";
}

// Stops at the first bad argument, and `o` then keeps whatever was set before it. --help only sets
// a flag and parsing goes on, so "--help --foo" still fails with "unknown option --foo".
bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next word as it is, even one that starts with dashes, and moves `i` past it so
        // the loop does not read it as an option.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                error = "missing value after " + a;
                return false;
            }
            into = argv[++i];
            return true;
        };
        // Accepts 0 to 65535. The fallback of -1 lies outside that range, so text that yields it
        // ends in the same "bad port" error as 70000.
        auto port = [&](int& into) {
            std::string v;
            if (!value(v)) return false;
            std::int64_t p = toInt(v, -1);
            if (p < 0 || p > 65535) {
                error = "bad port '" + v + "'";
                return false;
            }
            into = static_cast<int>(p);
            return true;
        };
        bool okay = true;
        if (a == "--proxy") o.proxy = true;
        else if (a == "--root") okay = value(o.root);
        else if (a == "--port") okay = port(o.httpPort);
        else if (a == "--https-port") okay = port(o.httpsPort);
        else if (a == "--http2-port") okay = port(o.http2Port);
        else if (a == "--https2-port") okay = port(o.https2Port);
        else if (a == "--cert") okay = value(o.certFile);
        else if (a == "--key") okay = value(o.keyFile);
        else if (a == "--client-ca") okay = value(o.clientCaFile);
        else if (a == "--require-client-cert") o.requireClientCert = true;
        else if (a == "--max-tls") okay = value(o.maxTls);
        else if (a == "--port-file") okay = value(o.portFile);
        else if (a == "--proxy-user") okay = value(o.proxyUser);
        else if (a == "--proxy-password") okay = value(o.proxyPassword);
        else if (a == "--no-watch-parent") o.watchParent = false;
        else if (a == "--verbose") o.verbose = true;
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--close-connections") o.closeConnections = true;
        else if (a == "--keepalive-ms") okay = port(o.keepAliveMs);  // a number of the same range
        else if (a == "--help" || a == "-h") o.help = true;
        else {
            error = "unknown option " + a;
            return false;
        }
        // `okay` turns false only through `value` or `port`, which have already filled in `error`.
        if (!okay) return false;
    }
    // True when exactly one of the two is given; both or neither pass.
    if (o.certFile.empty() != o.keyFile.empty()) {
        error = "--cert and --key go together";
        return false;
    }
    if (!o.maxTls.empty() && o.maxTls != "1.0" && o.maxTls != "1.1") {
        error = "--max-tls takes 1.0 or 1.1";
        return false;
    }
    if (o.requireClientCert && o.clientCaFile.empty()) {
        error = "--require-client-cert needs --client-ca";
        return false;
    }
    return true;
}

}  // namespace PxServer
