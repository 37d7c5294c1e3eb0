// The process-wide TLS client context that every HTTPS session of the
// connection object uses, and the words for a failed certificate check.
//
// Until the shell's set-up (QuovanConnector::initSSL) has run, a strict
// context is used: TLS 1.2 or newer, server certificates verified against the
// system's trusted authorities. When the set-up failed, no HTTPS session is
// opened at all (clientContext throws TlsSetUpException with the reason):
// falling back to other authorities would trust servers that the CA file does
// not, and a client certificate that cannot be used would only fail later and
// less clearly.
#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLException.h>

#include <string>

namespace Quovan {

// The TLS set-up failed; the message names the file and the reason.
POCO_DECLARE_EXCEPTION(, TlsSetUpException, Poco::Net::SSLContextException)

namespace Tls {

// The context in force; built on first use when none was installed. Throws
// TlsSetUpException while a failed set-up is in force.
Poco::Net::Context::Ptr clientContext();

// Called when this thread opens an HTTPS session to `host`: starts a fresh
// record of what the next handshake's certificate check finds.
void beginHandshake(const std::string& host);

// Called when a reply head arrived on this thread's session: the server took
// the connection as it was (a client certificate it asked for was optional).
void replyArrived();

// The reason a TLS failure of this thread's last handshake had, in words
// ("The server's certificate has expired ...", a client certificate the
// server requires, a server that speaks only an old TLS version), or the
// empty text for any other failure. Consumes the record.
std::string explainFailure(const Poco::Exception& failure);

}  // namespace Tls
}  // namespace Quovan
