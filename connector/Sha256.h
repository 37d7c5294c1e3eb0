// SHA-256 digests, computed by the TLS library (several times faster than
// the digest of the base library).
//
// The TLS library frees its state in an exit handler of its own unless it is
// told not to at its first use. A process that exits while one of its FUSE
// threads still digests a file or fetches over HTTPS (the exit path closes
// the files left open on the volume, which sends them) would then have that
// thread use freed memory and crash. So the library is set up to keep its
// state until the process is gone: once at load, and again (a no-op then)
// before each digest and before TLS is set up, whichever comes first. The
// crypto library's own set-up is counted by its users (each digest engine)
// and torn down when the count falls to none, racing a digest that starts on
// another thread then: one use of it is taken at load and never given back.
// Thread-safe: the set-up runs once whatever the threads.
#pragma once

#include <Poco/Crypto/DigestEngine.h>

namespace Quovan {

// Sets up the TLS library to keep its state until the process is gone, if no
// other use set it up before.
void keepCryptoStateToTheEnd();

namespace Detail {
struct CryptoKeptToTheEnd {
  CryptoKeptToTheEnd() { keepCryptoStateToTheEnd(); }
};
}  // namespace Detail

// A SHA-256 digest engine (the library set up first: the base class before
// it is constructed after this one).
class Sha256 : private Detail::CryptoKeptToTheEnd, public Poco::Crypto::DigestEngine {
 public:
  Sha256() : Poco::Crypto::DigestEngine("SHA256") {}
};

}  // namespace Quovan
