// The upload date text the server takes with an upload: the UTC time in the
// sortable form, percent-encoded.
#include "client/volume/VolumeOps.h"

#include "connector/Constants.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <ctime>

namespace Quovan {
namespace Util {

std::string getTimeStrFromTimestamp(int64_t seconds) {
  const Poco::Timestamp stamp = Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(seconds));
  const std::string text = Poco::DateTimeFormatter::format(stamp, Poco::DateTimeFormat::SORTABLE_FORMAT);
  std::string encoded;
  Poco::URI::encode(text, Quovan::URL_SPECIAL_CHARS, encoded);
  return encoded;
}

}  // namespace Util
}  // namespace Quovan
