#include "client/settings/Dump.h"

#include "connector/Constants.h"

#include <Poco/LogStream.h>
#include <Poco/Logger.h>

namespace Quovan {
namespace Util {

bool isMaskedSettingKey(const std::string& key) {
  return key == PASSWORD_KEY || key == SHA1_PASSWORD_KEY || key == DEV_AUTH_CODE_KEY ||
         key == HTTP_PROXY_PASSWORD || key == REMOTEANS_KEY || key == RMC_CLIENT_ID;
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
