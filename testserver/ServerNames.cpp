/*
 * Remembers the TLS server name of a connection under its socket descriptor. OpenSSL runs the
 * callback during the handshake, which writes the note; request handling looks it up later by
 * descriptor. Both sides share one map behind one mutex.
 */
#include "testserver/ServerNames.h"

#include <map>
#include <mutex>

namespace PxServer {
namespace {

std::mutex g_mutex;
std::map<int, std::string> g_names;  // guarded by g_mutex

int onServerName(SSL* ssl, int*, void*) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    const int descriptor = SSL_get_fd(ssl);
    // SSL_get_fd gives a negative value when no descriptor is attached, and then there is no key
    // to note under.
    if (descriptor >= 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        // A missing name is stored as empty rather than skipped; otherwise a reused descriptor
        // would keep the name of its former connection.
        g_names[descriptor] = name ? name : "";
    }
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void noteServerNames(SSL_CTX* context) {
    SSL_CTX_set_tlsext_servername_callback(context, &onServerName);
}

std::string serverNameOf(int descriptor) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_names.find(descriptor);
    return it == g_names.end() ? std::string() : it->second;
}

}  // namespace PxServer
