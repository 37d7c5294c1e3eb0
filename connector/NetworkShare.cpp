// Shares as a whole: share a path in one step, read a share by id or path,
// list the shares, delete a share and leave a share. Each is one form POST of
// the sharing pattern (NetworkShareCall.cpp) answered by "share" records (or
// by "command" records for delete and leave), handed back unjudged.
#include "connector/Constants.h"
#include "connector/Network.h"

namespace Quovan {

namespace {

std::string field(const std::string& name, const std::string& value) {
    std::string body;
    QuovanConnector::appendField(body, name, value);
    return body;
}

}  // namespace

bool QuovanConnector::quickShare(const std::string& path, RecordList& shares, RecordList& meta) {
    return shareRecords(sharePost("quickShare", "Not authenticated. Cannot Share", QUOVAN_QUICKSHARE,
                                  field("sharelocation", path), getTimeouts().share),
                        QUICKSHARE_RECORD, shares, &meta);
}

bool QuovanConnector::deleteShare(const std::string& shareId, RecordList& commands) {
    return shareRecords(sharePost("deleteShare", "Not authenticated. Cannot remove share id" + shareId,
                                  QUOVAN_SHARE_DELETE, field("shareid", shareId), getTimeouts().share),
                        COMMAND_RECORD, commands);
}

bool QuovanConnector::getShareForId(const std::string& shareId, RecordList& shares) {
    return shareRecords(sharePost("getShareForId", "Not authenticated. Cannot get share for id: " + shareId,
                                  QUOVAN_SHARE_GET_FOR_ID, field("shareid", shareId), getTimeouts().share),
                        QUICKSHARE_RECORD, shares);
}

bool QuovanConnector::getShareForPath(const std::string& path, RecordList& shares) {
    return shareRecords(sharePost("getShareForPath", "Not authenticated. Cannot get share for path: " + path,
                                  QUOVAN_SHARE_GET_FOR_PATH, field("path", path), getTimeouts().share),
                        QUICKSHARE_RECORD, shares);
}

bool QuovanConnector::getShares(RecordList& shares) {
    return shareRecords(sharePost("getShares", "Not authenticated. Cannot retrieve shares.", QUOVAN_GET_SHARES,
                                  std::string(), getTimeouts().share),
                        QUICKSHARE_RECORD, shares);
}

bool QuovanConnector::leaveShare(const std::string& path, RecordList& commands) {
    return shareRecords(sharePost("leaveShare", "Not authenticated.", QUOVAN_LEAVE_SHARE, field("path", path),
                                  getTimeouts().share),
                        COMMAND_RECORD, commands);
}

}  // namespace Quovan
