/*
 * Derives a cipher afresh from the per-save value on each call and uses it to turn a secret into
 * Base64 text or back. The try forms do the work and turn exceptions into false; the plain forms
 * wrap them and drop that result, so a caller of decryptAES cannot tell a failure from a secret
 * that was empty.
 */
#include "client/settings/Secrets.h"

#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/UUID.h>
#include <Poco/UUIDGenerator.h>

#include <exception>
#include <memory>

namespace Quovan {
namespace Util {
namespace {

const char* const CIPHER_NAME = "aes-256-cbc";
constexpr int KEY_ITERATIONS = 2000;

std::unique_ptr<Poco::Crypto::Cipher> cipherFor(const std::string& perSaveValue) {
  const std::string passPhrase =
      Poco::UUIDGenerator::defaultGenerator().createFromName(Poco::UUID::uri(), perSaveValue).toString();
  // Changing the cipher name, the iteration count or either use of the value makes the rows
  // already stored unreadable.
  Poco::Crypto::CipherKey key(CIPHER_NAME, passPhrase, perSaveValue, KEY_ITERATIONS);
  return std::unique_ptr<Poco::Crypto::Cipher>(
      Poco::Crypto::CipherFactory::defaultFactory().createCipher(key));
}

}  // namespace

bool tryEncryptAES(const std::string& plain, const std::string& perSaveValue, std::string& out) {
  try {
    out = cipherFor(perSaveValue)->encryptString(plain, Poco::Crypto::Cipher::ENC_BASE64);
    // Padding gives even an empty secret one full block, so empty output can only mean failure.
    return !out.empty();
  } catch (const std::exception&) {
    out.clear();
    return false;
  }
}

bool tryDecryptAES(const std::string& cipherText, const std::string& perSaveValue, std::string& out) {
  try {
    out = cipherFor(perSaveValue)->decryptString(cipherText, Poco::Crypto::Cipher::ENC_BASE64);
    return true;
  } catch (const std::exception&) {
    out.clear();
    return false;
  }
}

std::string encryptAES(const std::string& plain, const std::string& perSaveValue) {
  std::string out;
  tryEncryptAES(plain, perSaveValue, out);
  return out;
}

std::string decryptAES(const std::string& cipherText, const std::string& perSaveValue) {
  std::string out;
  tryDecryptAES(cipherText, perSaveValue, out);
  return out;
}

}  // namespace Util
}  // namespace Quovan
