// The server name indication each TLS connection of the HTTPS listeners
// arrived with, so tests can see what a client sent.
//
// Design. The listeners' context gets a server-name callback, which OpenSSL
// runs for every client hello (with or without the extension); it notes the
// name under the connection's socket descriptor. A request reads the note of
// its connection's descriptor. A descriptor that is reused gets a new note at
// its next handshake before any request on it is read.
//
// Lock order: the notes' mutex is a leaf lock.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace PxServer {

// Installs the callback on a server context.
void noteServerNames(SSL_CTX* context);

// The name sent on the connection with this descriptor; empty when none was
// sent (or the connection is not TLS).
std::string serverNameOf(int descriptor);

}  // namespace PxServer
