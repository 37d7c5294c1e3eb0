// Access control, favourites and the plug-in list: the access details of a
// path (form POST), the server's plug-in list, the favourite lists and the
// entries of one list, the access-control lists of a path (GETs), and applying
// access control to a path. The reading calls follow the sharing pattern
// (NetworkShareCall.cpp) and hand their records back unjudged; applyACL posts
// its caller's body unchanged and judges the one command record itself.
#include "connector/Constants.h"
#include "connector/Network.h"

#include <Poco/Logger.h>

namespace Quovan {

namespace {

Poco::Logger& rootLog() { return Poco::Logger::get("root"); }

}  // namespace

bool QuovanConnector::getAccessDetailsForPath(const std::string& path, RecordList& permissions) {
    std::string body;
    appendField(body, "fullpath", path);
    return shareRecords(sharePost("getAccessDetailsForPath", "Not authenticated. Cannot get access details for path",
                                  QUOVAN_GETACCESSDETAILSFORPATH_COMMAND, body, getTimeouts().shareDetails),
                        PERMISSION_RECORD, permissions, nullptr, false, true);
}

bool QuovanConnector::getInstalledPluginList(RecordList& plugins) {
    ShareCall call = shareGet("getInstalledPluginList", "Not authenticated. Cannot get plugin list",
                              QUOVAN_GETPLUGINLAUNCHLIST_COMMAND, getTimeouts().shareDetails);
    call.failureLine = FailureLine::Labelled;
    return shareRecords(call, PLUGIN_RECORD, plugins, nullptr, true);
}

bool QuovanConnector::getAllFavoriteLists(const std::string& listType, RecordList& lists) {
    ShareCall call = shareGet("getAllFavoriteLists", "Not authenticated. Cannot get favorite lists",
                              QUOVAN_GETALLFAVORITELISTS_COMMAND + "?type=" + encodeValue(listType),
                              getTimeouts().shareDetails);
    call.failureLine = FailureLine::Labelled;
    return shareRecords(call, FAVORITELIST_RECORD, lists, nullptr, true);
}

bool QuovanConnector::getFavoritesInList(const std::string& listId, RecordList& entries) {
    ShareCall call = shareGet("getFavoritesInList", "Not authenticated. Cannot get favorites in list",
                              QUOVAN_GETFAVORITESINLIST_COMMAND + "?id=" + encodeValue(listId) + "&px=1",
                              getTimeouts().shareDetails);
    call.failureLine = FailureLine::Labelled;
    return shareRecords(call, FAVORITEENTRY_RECORD, entries, nullptr, true);
}

bool QuovanConnector::getACLSForPath(const std::string& path, RecordList& meta, RecordList& acls) {
    ShareCall call = shareGet("getACLSForPath", "Not authenticated. Cannot get ACLS for Path",
                              QUOVAN_GETALLACLSFORPATH_COMMAND + "?path=" + encodeValue(path),
                              getTimeouts().shareDetails);
    call.failureLine = FailureLine::Labelled;
    // The count line counts the ACL records only.
    return shareRecords(call, ACL_RECORD, acls, &meta, true);
}

bool QuovanConnector::applyACL(const std::string& path, const std::string& body) {
    getLastError();  // starts, and stays, with an empty last error
    ShareCall call;
    call.op = "applyACL";
    call.notSignedIn = "Not authenticated. Cannot apply ACL";
    call.target = QUOVAN_APPLYACL_COMMAND + "?path=" + encodeValue(path);
    call.http10 = true;
    call.formBody = false;  // the caller's own format: sent as it is, without a content type
    call.body = body;
    call.traceBase = getSetting(URL_KEY);
    call.timeout = getTimeouts().applyAcl;
    call.statusLog = true;
    call.failureLine = FailureLine::TextOnly;
    return shareExchange(call, [&](const std::string& reply) -> bool {
        std::string result, message;
        switch (judgeCommandReply(parseRecords(COMMAND_RECORD, reply), result, message)) {
            case CommandReply::Success:
                rootLog().trace("Apply ACL Successful!");
                return true;
            case CommandReply::Refused:
                rootLog().trace("Apply ACL failed.  result=" + result + " message: " + message);
                return false;
            case CommandReply::Unexpected:
                break;
        }
        rootLog().error("Unexpected XML response. More than the expected records received!");
        return false;
    });
}

}  // namespace Quovan
