#include "connector/Sha256.h"

#include <openssl/crypto.h>

#include <mutex>

namespace Quovan {

void keepCryptoStateToTheEnd() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

namespace {
// At load, before main: before any thread or library of ours uses it.
[[maybe_unused]] const bool g_keptAtLoad = (keepCryptoStateToTheEnd(), true);
}  // namespace

}  // namespace Quovan
