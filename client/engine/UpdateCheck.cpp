// The update check: reads a small XML description ("info" record with
// "version" and "osxurl") from the update address and tells whether it offers
// a newer version than this client. The description is fetched like every
// web call, within a deadline for the whole fetch and a size cap (HTTPS with
// the process's TLS context), so a host that stalls or trickles cannot hold
// the main thread. The download address handed back is always an http or
// https address; anything else is refused, since the caller opens it.
#include "client/engine/Engine.h"

#include "client/engine/VersionCompare.h"
#include "connector/Network.h"
#include "connector/UiText.h"
#include "connector/XmlParser.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <sstream>

#include <istream>
#include <memory>
#include <mutex>

namespace {

bool isWebAddress(const std::string& text) {
  try {
    Poco::URI uri(text);
    return (uri.getScheme() == "http" || uri.getScheme() == "https") && !uri.getHost().empty();
  } catch (const Poco::Exception&) {
    return false;
  }
}

std::string field(const Quovan::Record& record, const std::string& key) {
  auto it = record.find(key);
  return it == record.end() ? std::string() : it->second;
}

}  // namespace

bool Pexoria::checkForUpdates(const std::string& updateUrl, std::string& downloadUrl) {
  std::string failure;
  return checkForUpdates(updateUrl, downloadUrl, failure);
}

bool Pexoria::checkForUpdates(const std::string& updateUrl, std::string& downloadUrl, std::string& failure) {
  failure.clear();
  // Constructing a connection object registers the HTTP and FTP factories
  // once per process; it sends nothing.
  auto registrar = std::make_unique<Quovan::QuovanConnector>(Quovan::RecordList(), true, "Tessel Link");
  bool result = false;
  try {
    // Fetched like every web call: within a deadline and a size cap, so a
    // host that stalls or trickles cannot hold the main thread.
    // The reason as the fetch words it (a template of the catalogues, or the
    // network's reason), so the box shows it in the chosen language.
    std::string text;
    if (!registrar->fetchDocument(updateUrl, 1024 * 1024, text, failure)) {
      if (failure.empty()) failure = PX_TR("unknown error");
      Poco::Logger::get("pxwendrix").error("checkForUpdates : no answer from " + updateUrl + " : " + failure);
      return false;
    }
    std::istringstream in(text);
    Quovan::RecordList info;
    try {
      info = Quovan::QuovanXmlParser::parseQuovanXML("info", in);
    } catch (const Poco::Exception& e) {
      failure = Quovan::fillText(PX_TR("the update description cannot be read (%s)"), {e.displayText()});
    }
    if (failure.empty() && (info.empty() || !info[0] || field(*info[0], "version").empty()))
      failure = PX_TR("the update description names no version");
    if (!info.empty() && info[0] &&
        Quovan::Util::compareVersions(PX_CLIENT_VERSION, field(*info[0], "version"), true)) {
      const std::string address = field(*info[0], "osxurl");
      if (isWebAddress(address)) {
        Poco::Logger::get("pxwendrix").information("checkForUpdates : A new update is available!");
        downloadUrl = address;
        result = true;
      } else {
        Poco::Logger::get("pxwendrix")
            .error("checkForUpdates : A new update is available but its download address is not an http or https "
                   "address");
      }
    }
  } catch (const Poco::Exception& e) {
    failure = Quovan::fillText(PX_TR("the update check failed (%s)"), {e.displayText()});
    result = false;
  } catch (const std::exception& e) {
    failure = Quovan::fillText(PX_TR("the update check failed (%s)"), {e.what()});
    result = false;
  } catch (...) {
    failure = PX_TR("unknown error");
    result = false;
  }
  if (!failure.empty())
    Poco::Logger::get("pxwendrix").error("checkForUpdates : no answer from " + updateUrl + " : " + failure);
  return result;
}
