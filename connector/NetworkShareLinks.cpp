// Texts the server makes for a share: its private link for an e-mail, its
// link under a given name for an e-mail, and its upload form. Each is one form
// POST of the sharing pattern (NetworkShareCall.cpp) whose whole 2xx reply
// body, byte for byte, is handed back as text; no XML is read.
#include "connector/Constants.h"
#include "connector/Network.h"

namespace Quovan {

bool QuovanConnector::getPrivateURLForEmail(const std::string& shareId, std::string& reply) {
    std::string body;
    appendField(body, "shareid", shareId);
    return shareText(sharePost("getPrivateURLForEmail",
                               "Not authenticated. Cannot get private URL for email for share id: " + shareId,
                               QUOVAN_SHARE_GET_PRIVATE_URL, body, getTimeouts().share),
                     reply);
}

bool QuovanConnector::getUploadForm(const std::string& shareId, std::string& reply) {
    std::string body;
    appendField(body, "shareid", shareId);
    return shareText(sharePost("getUploadForm", "Not authenticated. Cannot Share", QUOVAN_GET_UPLOAD_FORM, body,
                               getTimeouts().share),
                     reply);
}

bool QuovanConnector::getUrlForEmail(const std::string& shareId, const std::string& shareName, std::string& reply) {
    std::string body;
    appendField(body, "shareid", shareId);
    appendField(body, "sharename", shareName);
    return shareText(sharePost("getUrlForEmail",
                               "Not authenticated. Cannot get url for shareid: " + shareId + " name: " + shareName,
                               QUOVAN_GET_URL_FOR_EMAIL, body, getTimeouts().share),
                     reply);
}

}  // namespace Quovan
