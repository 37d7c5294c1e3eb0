// The stored secrets (password, proxy password, device code, client key
// passphrase). Each save of the sign-in settings draws a fresh random
// per-save value (row SS); the secrets are AES-256-CBC encrypted under a key
// derived from that value and stored as Base64 (rows EE, PP, DD, KK). The
// derivation is fixed so that files written by earlier versions stay
// readable:
//   pass phrase = name-based (v3) UUID of the per-save value in the URL
//                 namespace, in text form;
//   key and IV  = Poco CipherKey("aes-256-cbc", pass phrase, salt = the
//                 per-save value, 2000 iterations, default digest).
// This keeps secrets out of plain sight in the file; anyone holding the whole
// file can still recover them, so the file itself is owner-only.
#pragma once

#include <string>

namespace Quovan {
namespace Util {

// The Base64 cipher text (with the encoder's line breaks); the empty text
// when anything fails.
std::string encryptAES(const std::string& plain, const std::string& perSaveValue);
// The plain text; the empty text when anything fails (damaged text, wrong
// per-save value).
std::string decryptAES(const std::string& cipherText, const std::string& perSaveValue);

// The same with an explicit outcome, for callers that must not store an
// empty secret in place of a failed encryption.
bool tryEncryptAES(const std::string& plain, const std::string& perSaveValue, std::string& out);
bool tryDecryptAES(const std::string& cipherText, const std::string& perSaveValue, std::string& out);

}  // namespace Util
}  // namespace Quovan
