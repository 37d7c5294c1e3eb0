// The protocol vocabulary: every text that the client shares with the server
// (command paths, record names, reply fields, result codes) or with stored data
// (settings keys in the database and the configuration files). Each value is
// used byte for byte; several values coincide on purpose (see the notes below).
#pragma once

#include <string>

namespace Quovan {

// Files beside the executable and the custom-data keys
inline const std::string QUOVAN_CONFIG = "config.xml";
// Each of these names one object for the whole program, however many source files include the
// header; inline variables need C++17. A plain const at namespace scope would give each source
// file its own copy.
inline const std::string QUOVAN_CUSTOM = "custom.xml";
inline const std::string PRODUCTNAME = "productname";
inline const std::string UPDATEURL = "updateurl";
inline const std::string SUPPORTURL = "supporturl";

// Web-API command paths (request targets)
inline const std::string QUOVAN_LOGINGUEST_COMMAND = "/core/loginguest";
// A path that kindOfTarget compares with none of its constants counts as CallKind::Other. The
// sign-in paths here do, so they share the verdict "kind 3" with the status and file information:
// one of them out of time marks all of those calls as not answering. A new command joins them
// unless kindOfTarget gets a branch for it.
inline const std::string QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND = "/core/requestdeviceaccess";
inline const std::string QUOVAN_2FALOGIN_COMMAND = "/core/2falogin";
inline const std::string QUOVAN_GETAUTHENTICATIONINFO_COMMAND = "/core/getauthenticationinfo";
inline const std::string QUOVAN_AUTHENTICATEPROFILE_COMMAND = "/core/authenticateprofile";
// Already carries its query, so a further parameter has to start with & and not with ?. runProbe
// sends it as it stands when the silent kind has no target of its own to ask, for example a
// download kind before a download was asked for.
inline const std::string QUOVAN_GETSYSTEMSTATUS_COMMAND = "/core/getsystemstatus?nousage=0";
inline const std::string QUOVAN_GET_RMC_COMMANDS = "/core/getrmccommands";
inline const std::string QUOVAN_ACK_RMC_COMMANDS = "/core/ackrmccommands";
// kindOfTarget cuts the request at its first ? and compares the rest whole, so a trailing slash or
// another letter case would turn a listing into CallKind::Other and lose its verdict per folder.
// The listing of /a is judged under the key "folder /a", without the kind's number that the other
// kinds have there.
inline const std::string QUOVAN_GETFILELIST_COMMAND = "/core/getfilelist";
// Counts as CallKind::Other. A GET of it is its own probe: while the kind is silent, the same
// target, query included, is asked again with the short limit before the call itself goes on.
inline const std::string QUOVAN_FILEINFO_COMMAND = "/core/fileinfo";
// The whole target with its query is kept as the last download when such a request passes
// refuseWhileSilent, since the heartbeat needs a real file to probe. As a transfer, the call's
// clock is not set firm.
inline const std::string QUOVAN_DOWNLOADFILE_COMMAND = "/core/downloadfile";
// Ends in the open parameter, so the value of appname is appended directly. kindOfTarget cuts the
// constant at its ? too and compares "/upload"; without that cut no upload would match, as the
// request's own query is gone by then.
inline const std::string QUOVAN_UPLOADFILE_COMMAND = "/upload?appname=";
// Lock and unlock are one kind, judged without a folder: after either goes silent, both wait on
// the key "kind 7", and one call of the two is let through at a time.
inline const std::string QUOVAN_LOCK_FILE_COMMAND = "/core/lock";
inline const std::string QUOVAN_UNLOCK_FILE_COMMAND = "/core/unlock";
// Removals have no probe, as asking again would remove something. They are judged per folder:
// removing /a/b goes by the key "folder 6 /a", and also by the verdict of its kind.
inline const std::string QUOVAN_DELETE_COMMAND = "/app/explorer/deletefile";
// A copy is judged as CallKind::Move together with both rename commands. They share the key "kind
// 5", so a copy that got no answer also holds back renames, whatever their folders.
inline const std::string QUOVAN_COPYFILE_COMMAND = "/app/explorer/copyfile";
inline const std::string QUOVAN_RENAME_FILE_COMMAND = "/app/explorer/renamefile";
inline const std::string QUOVAN_RENAME_COMMAND = "/app/explorer/renameormove";
// Judged per folder and without a probe: a new folder in /a uses the key "folder 4 /a", and a real
// creation is let through to find the server back.
inline const std::string QUOVAN_CREATEFOLDER_COMMAND = "/app/explorer/createfolder";
// Shares the /app/explorer/ prefix with the commands above but has no branch in kindOfTarget, so
// it is CallKind::Other. The prefix decides nothing there.
inline const std::string QUOVAN_PATHEXISTS_COMMAND = "/app/explorer/fileexists";
inline const std::string QUOVAN_QUICKSHARE = "/app/linkdeskpro/quickshare";
inline const std::string QUOVAN_UPDATE_SHARE = "/app/linkdeskpro/updateshare";
// CallKind::Other is probed by repeating the request only when that is a GET; with another method
// the status is asked instead. A command that changes something must therefore not go out as a
// GET, or its probe would carry out the change as well.
inline const std::string QUOVAN_SHARE_DELETE = "/core/deleteshare";
inline const std::string QUOVAN_SHARE_GET_USER_ACCESS = "/core/getuseraccessforshare";
inline const std::string QUOVAN_SHARE_GET_GROUP_ACCESS = "/core/getgroupaccessforshare";
inline const std::string QUOVAN_SHARE_GET_PRIVATE_URL = "/core/getprivateurlforemail";
inline const std::string QUOVAN_SHARE_GET_FOR_ID = "/core/getshareforid";
inline const std::string QUOVAN_SHARE_GET_FOR_PATH = "/core/getshareforpath";
inline const std::string QUOVAN_GET_SHARES = "/core/getshares";
inline const std::string QUOVAN_GET_UPLOAD_FORM = "/core/getuploadform";
inline const std::string QUOVAN_GET_URL_FOR_EMAIL = "/core/geturlforemail";
inline const std::string QUOVAN_LEAVE_SHARE = "/core/leaveshare";
inline const std::string QUOVAN_SEARCH_GROUPS = "/core/searchgroups";
inline const std::string QUOVAN_SEARCH_PROFILE = "/core/searchprofiles";
inline const std::string QUOVAN_ADD_USER_TO_SHARE = "/core/addusertoshare";
inline const std::string QUOVAN_ADD_GROUP_TO_SHARE = "/core/addgrouptoshare";
inline const std::string QUOVAN_DELETE_USER_FROM_SHARE = "/core/deleteuserfromshare";
inline const std::string QUOVAN_DELETE_GROUP_FROM_SHARE = "/core/deletegroupfromshare";
inline const std::string QUOVAN_SET_USER_ACCESS_FOR_SHARE = "/core/setuseraccessforshare";
inline const std::string QUOVAN_SET_GROUP_ACCESS_FOR_SHARE = "/core/setgroupaccessforshare";
inline const std::string QUOVAN_SET_ALLOW_PUBLIC_ACCESS = "/core/setallowpublicaccess";
inline const std::string QUOVAN_GETRANDOMPASSWORD_COMMAND = "/core/getrandompassword";
inline const std::string QUOVAN_GET_PASSWORD_FOR_SHARE = "/core/getsharepassword";
inline const std::string QUOVAN_GETACCESSDETAILSFORPATH_COMMAND = "/core/getaccessdetailsforpath";
inline const std::string QUOVAN_GETALLFAVORITELISTS_COMMAND = "/core/getallfavoritelists";
inline const std::string QUOVAN_GETFAVORITESINLIST_COMMAND = "/core/getfavoritesinlist";
inline const std::string QUOVAN_APPLYACL_COMMAND = "/core/applyacl";
inline const std::string QUOVAN_GETPLUGINLAUNCHLIST_COMMAND = "/core/getpluginlaunchlist";
inline const std::string QUOVAN_GETALLACLSFORPATH_COMMAND = "/core/getallaclsforpath";
inline const std::string QUOVAN_LOGINPROFILE_COMMAND = "/core/loginprofile";
// The same path as QUOVAN_SHARE_GET_USER_ACCESS above; if the server's path changes, both have to
// change.
inline const std::string QUOVAN_GET_USER_ACCESS_FOR_SHARE = "/core/getuseraccessforshare";

// XML record names
inline const std::string COMMAND_RECORD = "command";
inline const std::string ENTRY_RECORD = "entry";
inline const std::string STATUS_RECORD = "status";
inline const std::string CONFIG_RECORD = "config";
inline const std::string PLUGIN_RECORD = "plugin";
inline const std::string AUTHENTICATIONINFO_RECORD = "info";
inline const std::string RMC_COMMAND_RECORD = "rmc_command";
inline const std::string QUICKSHARE_RECORD = "share";
inline const std::string USER_RECORD = "user";
inline const std::string GROUP_RECORD = "group";
inline const std::string PROFILE_RECORD = "profile";
inline const std::string PERMISSION_RECORD = "permission";
inline const std::string FAVORITELIST_RECORD = "favoritelist";
// The same text as ENTRY_RECORD, so the record name alone does not tell a favorite from any other
// entry; the reader has to know which command it asked.
inline const std::string FAVORITEENTRY_RECORD = "entry";
inline const std::string ACL_RECORD = "acl";
inline const std::string ACCOUNT_RECORD = "account";
inline const std::string SYNC_RECORD = "record";

// Settings keys
inline const std::string URL_KEY = "url";
inline const std::string PROFILE_KEY = "profile";
inline const std::string PASSWORD_KEY = "password";
inline const std::string DEV_AUTH_CODE_KEY = "devauthcode";
inline const std::string SHA1_PASSWORD_KEY = "sha1password";
inline const std::string REMOTEANS_KEY = "remoteans";
inline const std::string MOUNTPOINT_KEY = "mountpoint";
inline const std::string LOGINMODE_KEY = "loginmode";
// The unit is part of the stored key, so a value in another unit needs a key of its own.
// DEFAULT_STORAGE_SIZE_KEY_IN_GB below counts in gigabytes, so the two numbers cannot be compared
// directly.
inline const std::string MAX_DOWNLOAD_SIZE_IN_MB = "maxdownloadsizeinmb";
inline const std::string LOCK_ON_UPDATE = "lockonupdate";
inline const std::string DISABLE_AUTO_LOGIN = "disableautologin";
inline const std::string AUTO_CHECK_FOR_UPDATES = "autocheckforupdates";
inline const std::string MUTE_MESSAGES = "mutemessages";
inline const std::string OPEN_EXPLORER_ON_STARTUP = "openexploreronstartup";
inline const std::string HTTP_PROXY_ENABLED = "httpproxyenabled";
inline const std::string HTTP_PROXY_HOST = "httpproxyhost";
inline const std::string HTTP_PROXY_PORT = "httpproxyport";
inline const std::string HTTP_PROXY_USER = "httpproxyuser";
inline const std::string HTTP_PROXY_PASSWORD = "httpproxypassword";
inline const std::string DEFAULT_STORAGE_SIZE_KEY_IN_GB = "drivedefaultstorageingb";
inline const std::string SSL_VERIFY = "sslverify";
inline const std::string SSL_LEVEL = "ssllevel";
// The passphrase of the client certificate's private key (a secret).
inline const std::string SSL_KEY_PASSPHRASE = "sslkeypassphrase";
inline const std::string CURRENT_LANGUAGE = "currentlanguage";
inline const std::string CACHE_LOCATION = "cachelocation";
inline const std::string SHA1_REMOTEANS_KEY = "sha1remoteans";
inline const std::string MOUNTPOINTOVERRIDE_KEY = "mountpointoverride";
inline const std::string ALLOW_THUMBS_DB_UPLOAD = "allowthumbsdbupload";
inline const std::string MULTIMOUNT = "multimount";
inline const std::string DRIVE_IPC_PORT = "driveipcport";
inline const std::string MACADDRESS = "macaddress";
inline const std::string HIGH_LATENCY_MODE = "hightlatencymode";
inline const std::string USE_UNIQUE_MOUNT_LABEL = "useuniquemountlabel";

// Reply field keys
inline const std::string TYPE_KEY = "type";
inline const std::string PATH_KEY = "path";
inline const std::string NAME_KEY = "name";
// A different field from SIZE_KEY, as MODIFIED_EPOCH_KEY is from MODIFIED_KEY: a lookup by one
// does not find the other.
inline const std::string FULL_SIZE_KEY = "fullsize";
inline const std::string MODIFIED_EPOCH_KEY = "modifiedepoch";
inline const std::string RESULT_KEY = "result";
inline const std::string MESSAGE_KEY = "message";
// Upper case, unlike the other reply fields here; std::string compares letter case, so "os" would
// not match.
inline const std::string OS_KEY = "OS";
inline const std::string API_LEVEL_KEY = "apilevel";
inline const std::string NETWORKFOLDER_NAME_KEY = "networkfoldername";
inline const std::string TEAMFOLDER_NAME_KEY = "teamfoldername";
inline const std::string TEAMFOLDER_ACCOUNT_KEY = "teamfolderaccount";
inline const std::string DIRPATH_KEY = "dirpath";
inline const std::string SHORT_NAME_KEY = "shortname";
inline const std::string EXT_KEY = "ext";
inline const std::string ISROOT_KEY = "isroot";
inline const std::string ISVIRTUAL_ROOT_KEY = "isvirtualroot";
inline const std::string FULLFILENAME_KEY = "fullfilename";
inline const std::string SIZE_KEY = "size";
inline const std::string MODIFIED_KEY = "modified";
inline const std::string FAVORITEID_KEY = "id";
inline const std::string SIZE_LIMIT_KEY = "sizelimit";
inline const std::string STORAGE_USAGE_KEY = "storageusage";
inline const std::string APPVERSION_KEY = "appversion";
inline const std::string BASEVERSION_KEY = "baseversion";
inline const std::string PRIVATEIP_KEY = "privateip";
inline const std::string ISUSB_KEY = "isusb";
inline const std::string CANUPLOAD_KEY = "canupload";
inline const std::string CANRENAME_KEY = "canrename";
inline const std::string DISABLE_MYFILES_KEY = "disablemyfiles";
inline const std::string UPLOAD_RESTRICTIONS = "uploadrestrictions";
inline const std::string DISABLEDOTDOT = "disabledotdot";

// Remote management
inline const std::string RMC_CLIENT_ID = "RMC_CLIENT_ID";
inline const std::string RMC_CLIENT_DISP_NAME = "RMC_CLIENT_DISP_NAME";
inline const std::string RMC_CLIENT_APP_VERSION = "RMC_CLIENT_APP_VERSION";
inline const std::string RMC_CLIENT_OS_TYPE = "RMC_CLIENT_OS_TYPE";
inline const std::string RMC_CLIENT_OS_VERSION = "RMC_CLIENT_OS_VERSION";
inline const std::string RMC_CLIENT_TYPE = "RMC_CLIENT_TYPE";
inline const std::string RMC_COMMAND_RID_KEY = "rid";
inline const std::string RMC_COMMAND_ID_KEY = "remote_command_id";
inline const std::string RMC_PAYLOAD_KEY = "payload";
inline const std::string RMC_LEVEL_KEY = "rmclevel";
// The numeric command ids are held as text and have to be compared as text. They are not listed in
// order (10008 comes last), so look through the whole group before adding one.
inline const std::string RMC_DISPLAY_MESSAGE_KEY = "10000";
inline const std::string RMC_WIPE_AND_ABORT_LOGIN_KEY = "10001";
inline const std::string RMC_LOGIN_BLOCKED_KEY = "10002";
inline const std::string RMC_SEND_LOGS = "10012";
inline const std::string RMC_APPLY_CONFIG = "10013";
inline const std::string RMC_MOBILE_HIDEOPENWITH_KEY = "10008";

// Protocol values
inline const std::string SUCCESS_VALUE = "1";
// These codes have a meaning only together with the field they were read from: "2" equals both
// this and DEVAUTH_ADMIN_APPROVAL_REQ_VALUE, and "1" both SUCCESS_VALUE and
// DEVAUTH_USER_APPROVAL_REQ_VALUE.
inline const std::string REMOTE_LOGIN_REQ_VALUE = "2";
inline const std::string TWO_FA_LOGIN_REQ_VALUE = "3";
// Compare the whole text: a test of the first character alone would take "10" for SUCCESS_VALUE,
// "1".
inline const std::string DEV_AUTH_SESSION_TIMEOUT_VALUE = "10";
inline const std::string DEV_AUTH_INVALID_VALUE = "0";
inline const std::string DEVAUTH_USER_APPROVAL_REQ_VALUE = "1";
inline const std::string DEVAUTH_ADMIN_APPROVAL_REQ_VALUE = "2";
inline const std::string QUOVAN_CLOUD_VALUE = "QUOVAN_CLOUD";

// Protocol values, declared for completeness
inline const std::string QUOVAN_PLUG_VALUE = "QUOVAN_PLUG";
inline const std::string QUOVAN_WIN32_VALUE = "QUOVAN_WIN32";
inline const std::string QUOVAN_LINUX_VALUE = "QUOVAN_LINUX";
inline const std::string QUOVAN_DARWIN_VALUE = "QUOVAN_DARWIN";
inline const std::string DIR_TYPE_VALUE = "dir";
inline const std::string LINKDESK_PRO_NAME = "linkdeskpro";
// The command paths above spell out this segment themselves, as they do linkdeskpro; changing
// either name here leaves those paths as they are.
inline const std::string EXPLORER_NAME = "explorer";

// The extra characters that request values percent-encode, handed to
// Poco::URI::encode as its reserved set: # : ? / \ $ @ ! ^ & * ( ) - ; ' > < = +
inline const std::string URL_SPECIAL_CHARS = "#:?/\\$@!^&*()-;'><=+";

}  // namespace Quovan
