// The process-wide TLS client context that every HTTPS session of the
// connection object uses. Until the shell's set-up (QuovanConnector::initSSL)
// has run, or when it failed, a strict context is used: TLS 1.2 or newer,
// server certificates verified against the system's trusted authorities.
// HTTPS never runs with an unverifying context unless the setting asks for it.
#pragma once

#include <Poco/Net/Context.h>

namespace Quovan {
namespace Tls {

// The context in force; built on first use when none was installed.
Poco::Net::Context::Ptr clientContext();

}  // namespace Tls
}  // namespace Quovan
