#include "client/settings/Dump.h"

#include "connector/Constants.h"

#include <Poco/Logger.h>

#include <string>

namespace Quovan {
namespace Util {

bool isMaskedSettingKey(const std::string& key) {
  if (key == PASSWORD_KEY || key == SHA1_PASSWORD_KEY || key == DEV_AUTH_CODE_KEY || key == HTTP_PROXY_PASSWORD ||
      key == REMOTEANS_KEY || key == RMC_CLIENT_ID || key == SSL_KEY_PASSPHRASE)
    return true;
  // Configuration pushed by the server may carry secrets under names of its
  // own; the log can be sent to the server, so anything named like a secret
  // is masked too.
  std::string lower = key;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* word : {"password", "passwd", "secret", "token", "passphrase", "credential", "authcode"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

void printXmlData(const RecordList& records) {
  // Each line goes to the logger as one message: a log stream would start a
  // new entry at every line feed in a value (pushed configuration comes from
  // the server), whereas a message is written on one line, escaped.
  Poco::Logger& out = Poco::Logger::get("root");
  int number = 0;
  for (const RecordPtr& record : records) {
    out.information("==== RECORD " + std::to_string(number++) + " ====");
    if (!record) continue;
    for (const auto& field : *record)
      out.information(field.first + " : " + (isMaskedSettingKey(field.first) ? std::string("*********") : field.second));
  }
  out.information("===================================");
}

}  // namespace Util
}  // namespace Quovan
