#include "connector/Sha256.h"

#include <Poco/Crypto/Crypto.h>
#include <openssl/crypto.h>

#include <mutex>

namespace Quovan {

void keepCryptoStateToTheEnd() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // One use of the crypto library's set-up that is never given back: each
    // digest engine takes one and gives it back when it goes, and the last
    // one given back tears the set-up down, unguarded against another
    // thread's first taking it anew at that moment (freed locks then crash).
    Poco::Crypto::initializeCrypto();
  });
}

namespace {
// At load, before main: before any thread or library of ours uses it.
[[maybe_unused]] const bool g_keptAtLoad = (keepCryptoStateToTheEnd(), true);
}  // namespace

}  // namespace Quovan
