#include "client/settings/Dump.h"

#include "connector/Constants.h"

#include <Poco/LogStream.h>
#include <Poco/Logger.h>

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
  Poco::LogStream out(Poco::Logger::get("root"), Poco::Message::PRIO_INFORMATION);
  int number = 0;
  for (const RecordPtr& record : records) {
    out.information() << "==== RECORD " << number++ << " ====" << std::endl;
    if (!record) continue;
    for (const auto& field : *record) {
      if (isMaskedSettingKey(field.first))
        out.information() << field.first << " : *********" << std::endl;
      else
        out.information() << field.first << " : " << field.second << std::endl;
    }
  }
  out.information() << "===================================" << std::endl;
}

}  // namespace Util
}  // namespace Quovan
