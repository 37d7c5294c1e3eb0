// Who may use a share: the users and groups with access to a share, the
// server's groups and the profiles matching a search text, and the calls that
// add, remove and set the access of a share's users and groups. Each is one
// form POST of the sharing pattern (NetworkShareCall.cpp); the replies are
// handed back unjudged. Every value, the access flags included, is
// percent-encoded.
#include "connector/Constants.h"
#include "connector/Network.h"

namespace Quovan {

namespace {

// Written to the log by shareExchange when a member-changing call finds no sign-in; nothing is
// sent then. The list and search calls above the changes bring their own texts.
const char* const NOT_SIGNED_IN = "Not authenticated. Cannot change the members of a share.";

// Builds the form that names one member of one share; idName is "userid" or "groupid" and decides
// which kind of member id stands for. With "userid", "u1", "s1" and shareFirst false the body is
// userid=u1&shareid=s1; with true it is shareid=s1&userid=u1. The id comes before shareId here but
// after it in accessBody, and as both are strings the compiler does not notice a swap.
std::string memberBody(const std::string& idName, const std::string& id, const std::string& shareId,
                       bool shareFirst) {
    std::string body;
    if (shareFirst) QuovanConnector::appendField(body, "shareid", shareId);
    QuovanConnector::appendField(body, idName, id);
    if (!shareFirst) QuovanConnector::appendField(body, "shareid", shareId);
    return body;
}

// The flags go in the order download, share, sync, write.
std::string accessBody(const std::string& idName, const std::string& shareId, const std::string& id,
                       const std::string& write, const std::string& share, const std::string& sync,
                       const std::string& download) {
    // The parameters run write, share, sync, download, while the body runs the other way round for
    // the outer two. Flags "1", "0", "0", "1" for user u1 of share s1 give
    // shareid=s1&userid=u1&download=1&share=0&sync=0&write=1. The flags are plain strings that
    // nothing here checks, so a mix-up of two of them compiles and grants the wrong right.
    std::string body;
    QuovanConnector::appendField(body, "shareid", shareId);
    QuovanConnector::appendField(body, idName, id);
    QuovanConnector::appendField(body, "download", download);
    QuovanConnector::appendField(body, "share", share);
    QuovanConnector::appendField(body, "sync", sync);
    QuovanConnector::appendField(body, "write", write);
    return body;
}

}  // namespace

// ---- Member lists and directory search -----------------------------------------------

bool QuovanConnector::getUserAccessForShare(const std::string& shareId, RecordList& users, RecordList& meta) {
    // Of the calls here, this one alone also hands back the reply's meta data. shareRecords fills
    // users and meta together, after the shape check, so the two lists come from the same reply.
    std::string body;
    appendField(body, "shareid", shareId);
    return shareRecords(sharePost("getUserAccessForShare",
                                  "Not authenticated. Cannot get users access for share id:" + shareId,
                                  QUOVAN_SHARE_GET_USER_ACCESS, body, getTimeouts().share),
                        USER_RECORD, users, &meta);
}

bool QuovanConnector::getGroupAccessForShare(const std::string& shareId, RecordList& groups) {
    std::string body;
    appendField(body, "shareid", shareId);
    return shareRecords(sharePost("getGroupAccessForShare",
                                  "Not authenticated. Cannot get group access for share id: " + shareId,
                                  QUOVAN_SHARE_GET_GROUP_ACCESS, body, getTimeouts().share),
                        GROUP_RECORD, groups);
}

// The form is empty, as the request has no share or filter to name. A reply without group records
// returns true with an empty list, so a caller tells "no groups" from a failure by the return
// value.
bool QuovanConnector::searchGroups(RecordList& groups) {
    return shareRecords(sharePost("searchGroups", "Not authenticated.", QUOVAN_SEARCH_GROUPS, std::string(),
                                  getTimeouts().share),
                        GROUP_RECORD, groups);
}

// The filter is passed on as typed, with no check for an empty text. sharePost also copies the
// body into the trace line, so the search text shows in the trace log.
bool QuovanConnector::searchProfile(const std::string& filter, RecordList& profiles) {
    std::string body;
    appendField(body, "filter", filter);
    return shareRecords(
        sharePost("searchProfile", "Not authenticated.", QUOVAN_SEARCH_PROFILE, body, getTimeouts().share),
        PROFILE_RECORD, profiles);
}

// ---- Member changes -----------------------------------------------------------------------

bool QuovanConnector::addUserToShare(const std::string& shareId, const std::string& userId, RecordList& commands) {
    // True means that a command record came back, not that the server made the change: a refusal
    // arrives in such a record too. The caller has to read the result in commands; this holds for
    // the other member changes as well.
    return shareRecords(sharePost("addUserToShare", NOT_SIGNED_IN, QUOVAN_ADD_USER_TO_SHARE,
                                  memberBody("userid", userId, shareId, false), getTimeouts().share),
                        COMMAND_RECORD, commands);
}

bool QuovanConnector::addGroupToShare(const std::string& shareId, const std::string& groupId,
                                      RecordList& commands) {
    return shareRecords(sharePost("addGroupToShare", NOT_SIGNED_IN, QUOVAN_ADD_GROUP_TO_SHARE,
                                  memberBody("groupid", groupId, shareId, false), getTimeouts().share),
                        COMMAND_RECORD, commands);
}

bool QuovanConnector::deleteUserFromShare(const std::string& shareId, const std::string& userId,
                                          RecordList& commands) {
    // Sends the same server command as removeUserFromShare, but with userid ahead of shareid and
    // its own name in the log lines.
    return shareRecords(sharePost("deleteUserFromShare", NOT_SIGNED_IN, QUOVAN_DELETE_USER_FROM_SHARE,
                                  memberBody("userid", userId, shareId, false), getTimeouts().share),
                        COMMAND_RECORD, commands);
}

bool QuovanConnector::deleteGroupFromShare(const std::string& shareId, const std::string& groupId,
                                           RecordList& commands) {
    return shareRecords(sharePost("deleteGroupFromShare", NOT_SIGNED_IN, QUOVAN_DELETE_GROUP_FROM_SHARE,
                                  memberBody("groupid", groupId, shareId, false), getTimeouts().share),
                        COMMAND_RECORD, commands);
}

bool QuovanConnector::removeUserFromShare(const std::string& shareId, const std::string& userId,
                                          RecordList& commands) {
    // The one caller that passes shareFirst as true: the body is shareid, then userid. Making it
    // false would send the same body as deleteUserFromShare.
    return shareRecords(sharePost("removeUserFromShare", NOT_SIGNED_IN, QUOVAN_DELETE_USER_FROM_SHARE,
                                  memberBody("userid", userId, shareId, true), getTimeouts().share),
                        COMMAND_RECORD, commands);
}

bool QuovanConnector::setUserAccessForShare(const std::string& shareId, const std::string& userId,
                                            const std::string& /*unused*/, const std::string& write,
                                            const std::string& share, const std::string& sync,
                                            const std::string& download, RecordList& commands) {
    // The unnamed third argument is dropped, so the flags start at the fourth with write; a caller
    // that leaves it out shifts each flag by one place. The four flags travel in one request, so a
    // caller that changes one passes the other three as well.
    return shareRecords(sharePost("setUserAccessForShare", NOT_SIGNED_IN, QUOVAN_SET_USER_ACCESS_FOR_SHARE,
                                  accessBody("userid", shareId, userId, write, share, sync, download),
                                  getTimeouts().share),
                        COMMAND_RECORD, commands);
}

bool QuovanConnector::setGroupAccessForShare(const std::string& shareId, const std::string& groupId,
                                             const std::string& /*unused*/, const std::string& write,
                                             const std::string& share, const std::string& sync,
                                             const std::string& download, RecordList& commands) {
    // Differs from the user call in the server command and in the "groupid" field; the flags keep
    // the same order in both, so a change to accessBody reaches users and groups alike.
    return shareRecords(sharePost("setGroupAccessForShare", NOT_SIGNED_IN, QUOVAN_SET_GROUP_ACCESS_FOR_SHARE,
                                  accessBody("groupid", shareId, groupId, write, share, sync, download),
                                  getTimeouts().share),
                        COMMAND_RECORD, commands);
}

}  // namespace Quovan
