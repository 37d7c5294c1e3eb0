// The session calls of the web API, server side: sign-in by password or
// device code, the device-access request, the second factor, the server
// status, the remote-management fetch and acknowledgement, the authentication
// information, the profile sign-in by remote answer, and the LAN probe of "/".
//
// Answers (one command record with `result` and `message` unless noted):
//   loginguest         "1" + cookies; "3" + token (profile has `twofa`);
//                      "10" (device code right but `devicecodeexpired`);
//                      "0" for a wrong password, an unknown profile, a wrong
//                      or missing device code or no credential at all
//   requestdeviceaccess the profile's `deviceaccess` ("1" by default); "0"
//                      for an unknown profile. Every request is kept.
//   2falogin           "1" + cookies for the right code and token; "0"
//                      otherwise (a wrong code keeps the token usable)
//   getsystemstatus    one `status` record; no session needed
//   getrmccommands     the queued `rmc_command` records (session needed)
//   ackrmccommands     "1" when every rid was queued (they are removed), else
//                      "0" naming the unknown rid (session needed)
//   getauthenticationinfo one `info` record with the session's `profile`
//                      (empty without a session)
//   authenticateprofile "2" + question, "3" + token, "1" + cookies or "0"
//   GET /              302 to "/ui/core/index.html" (settings `lanstatus`
//                      and `lanlocation` change both; an empty location sends
//                      no Location header)
// A wrong method gets 405 with a "0" record.
#pragma once

#include "testserver/Server.h"

namespace PxServer {

// True when the path is a session call (and it has been answered).
bool handleSessionCall(Server& srv, Exchange& ex);

}  // namespace PxServer
