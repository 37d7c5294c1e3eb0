// Shared set-up of the session tests: a settings record as the settings store
// would hand it over, and short time-outs so a stalled server ends a call fast.
#pragma once

#include "connector/Constants.h"
#include "connector/Network.h"

#include <memory>
#include <string>

namespace SessionTest {

inline Quovan::RecordList settingsFor(const std::string& url, const Quovan::Record& changes = {}) {
    Quovan::Record r = {
        {Quovan::URL_KEY, url},
        {Quovan::PROFILE_KEY, "alice"},
        {Quovan::PASSWORD_KEY, "s3cret pass"},
        {Quovan::LOGINMODE_KEY, "0"},
        {Quovan::RMC_CLIENT_ID, "cid-1"},
        {Quovan::RMC_CLIENT_DISP_NAME, "Ann's Mac"},
        {Quovan::RMC_CLIENT_APP_VERSION, "17.3.0.37689"},
        {Quovan::RMC_CLIENT_OS_TYPE, "OSX"},
        {Quovan::RMC_CLIENT_OS_VERSION, "15.0"},
    };
    for (const auto& kv : changes) r[kv.first] = kv.second;
    return Quovan::RecordList{std::make_shared<Quovan::Record>(r)};
}

inline Quovan::QuovanConnector::Timeouts shortTimeouts(int seconds = 2) {
    Quovan::QuovanConnector::Timeouts t;
    t.signIn = t.authInfo = t.lanProbe = t.serverStatus = t.rmc = seconds;
    t.lock = t.fileList = t.fileInfo = t.download = t.upload = t.uploadChunk = seconds;
    t.explorer = t.renameFile = t.share = t.shareDetails = t.applyAcl = seconds;
    return t;
}

inline std::unique_ptr<Quovan::QuovanConnector> connectorFor(const std::string& url,
                                                             const Quovan::Record& changes = {}) {
    auto c = std::make_unique<Quovan::QuovanConnector>(settingsFor(url, changes), true, "Wendrix");
    c->setTimeouts(shortTimeouts());
    return c;
}

// The Device-Info value of this host: product name, "(", host name, ")".
inline std::string deviceInfo(bool post) {
    return "Wendrix%28" + Quovan::QuovanConnector::encodeValue(Quovan::QuovanConnector::nodeName()) + "%29" +
           (post ? "%0A" : "");
}

// The client block as it must appear on the wire for settingsFor's values.
inline std::string clientBlockWire() {
    return "remote_client_id=cid-1&remote_client_api_level=4&remote_client_disp_name=Ann%27s%20Mac%20%28" +
           Quovan::QuovanConnector::encodeValue(Quovan::QuovanConnector::nodeName()) +
           "%29&remote_client_app_version=17.3.0.37689&remote_client_os_type=OSX&remote_client_os_version=15.0"
           "&remote_client_type=0";
}

// A typical HTML error page: not well-formed XML.
inline const char* htmlErrorPage() { return "<html><body><h1>502 Bad Gateway</h1><hr><p>nginx</body></html>"; }

inline std::string commandReply(const std::string& result, const std::string& message) {
    return "<?xml version=\"1.0\"?><commands><command><result>" + result + "</result><message>" + message +
           "</message></command></commands>";
}

}  // namespace SessionTest
