// How a share is protected: its four public-access switches, a random
// password from the server, setting a share's password and reading it back.
// Each is one request of the sharing pattern (NetworkShareCall.cpp) answered
// by "command" records, handed back unjudged. A share password never reaches
// the log: the trace line of updateShare masks it, and the replies of the two
// calls that carry a password back are not logged at all.
#include "connector/Constants.h"
#include "connector/Network.h"

namespace Quovan {

bool QuovanConnector::setAllowPublicAccess(const std::string& shareId, const int& allowPublicAccess,
                                           const int& allowPublicUpload, const int& allowPublicViewOnly,
                                           const int& allowPublicUploadOnly, RecordList& commands) {
    std::string body;
    appendField(body, "shareid", shareId);
    appendField(body, "allowpublicaccess", std::to_string(allowPublicAccess));
    appendField(body, "allowpublicupload", std::to_string(allowPublicUpload));
    appendField(body, "allowpublicviewonly", std::to_string(allowPublicViewOnly));
    appendField(body, "allowpublicuploadonly", std::to_string(allowPublicUploadOnly));
    return shareRecords(sharePost("setAllowPublicAccess", "Not authenticated. Set allow public access failed.",
                                  QUOVAN_SET_ALLOW_PUBLIC_ACCESS, body, getTimeouts().share),
                        COMMAND_RECORD, commands);
}

bool QuovanConnector::getRandomPassword(RecordList& commands) {
    return shareRecords(shareGet("getRandomPassword", "Not authenticated. Cannot get a random password.",
                                 QUOVAN_GETRANDOMPASSWORD_COMMAND, getTimeouts().shareDetails),
                        COMMAND_RECORD, commands);
}

bool QuovanConnector::updateShare(const std::string& shareId, const std::string& sharePassword,
                                  RecordList& commands) {
    std::string body;
    appendField(body, "shareid", shareId);
    ShareCall call = sharePost("updateShare", "Not authenticated. Cannot update share.", QUOVAN_UPDATE_SHARE,
                               std::string(), getTimeouts().shareDetails);
    call.logBody = body + "&sharepassword=" + maskedText();
    appendField(body, "sharepassword", sharePassword);
    call.body = body;
    return shareRecords(call, COMMAND_RECORD, commands, nullptr, false, true);
}

bool QuovanConnector::getSharePassword(const std::string& shareId, RecordList& commands) {
    std::string body;
    appendField(body, "shareid", shareId);
    ShareCall call = sharePost("getSharePassword", "Not authenticated. Cannot get share password.",
                               QUOVAN_GET_PASSWORD_FOR_SHARE, body, getTimeouts().shareDetails);
    call.logBody.clear();  // the trace line ends with the path
    call.statusLog = true;
    return shareRecords(call, COMMAND_RECORD, commands);
}

}  // namespace Quovan
