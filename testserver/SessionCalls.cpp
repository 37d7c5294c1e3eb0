/*
 * Routes a request by its path to one of the sign-in, status, remote-management or probe handlers,
 * each of which sends its own reply. A handler checks the method first, then the session where one
 * is needed, then reads the form, and stops at the first step that has already answered. The
 * sign-in handlers end in signedIn, which opens the session and sets the cookie that later calls
 * are checked against. A profile with a second factor gets a token instead, which twoFaLogin
 * exchanges for the session.
 */
#include "testserver/SessionCalls.h"

#include "connector/Constants.h"

namespace PxServer {

namespace {

// The command constants carry a query on some calls; the route is the path.
std::string routeOf(const std::string& command) {
    // For example "/a/b?x=1" gives "/a/b"; a command without a query is returned whole.
    std::size_t q = command.find('?');
    return q == std::string::npos ? command : command.substr(0, q);
}

// True means the 405 has been sent, so the caller must return without replying again.
bool wrongMethod(Exchange& ex, const char* want) {
    if (ex.method() == want) return false;
    ex.drainBody();
    ex.replyXml(commandXml("0", std::string("Method not allowed, use ") + want), 405);
    return true;
}

// Answers a successful sign-in: a new session and its cookies.
void signedIn(Server& srv, Exchange& ex, const std::string& profile, const std::string& message) {
    // No credential is checked here; a caller must have finished all its checks, the second factor
    // included.
    std::string token = srv.state.openSession(profile);
    ex.reply(200, "text/xml; charset=utf-8", commandXml("1", message),
             {{"Set-Cookie", State::SESSION_COOKIE + "=" + token + "; Path=/; HttpOnly"},
              {"Set-Cookie", "pxlang=en; Path=/"}});
}

// The client block every sign-in-like call carries.
FieldList clientBlock(const Form& f) {
    FieldList out;
    for (const auto& field : f.fields)
        if (field.first.rfind("remote_client_", 0) == 0) out.push_back(field);
    return out;
}

void loginGuest(Server& srv, Exchange& ex) {
    // Each early return in the handlers below relies on the failed step having answered already.
    if (wrongMethod(ex, "POST")) return;
    Form f;
    if (!ex.readFormBody(f)) return;
    std::string user = f.get("userid");
    auto prof = srv.state.profile(user);
    // A password decides alone when present: a form with both fields is judged by the password,
    // and the device code is not looked at.
    if (f.has("password")) {
        // An empty stored password refuses the sign-in, so an empty password field cannot match a
        // profile that has none. All three cases share one message.
        if (!prof || (*prof)["password"].empty() || (*prof)["password"] != f.get("password")) {
            ex.replyXml(commandXml("0", "Invalid username or password"));
            return;
        }
    } else if (f.has("dsc")) {
        if (!prof || (*prof)["devicecode"].empty() || (*prof)["devicecode"] != f.get("dsc")) {
            ex.replyXml(commandXml("0", "Invalid device authorization code"));
            return;
        }
        // Tested after the code has matched, so a wrong code gets "0" even when the device
        // authorization has expired.
        if ((*prof)["devicecodeexpired"] == "1") {
            ex.replyXml(commandXml("10", "Device authorization session expired"));
            return;
        }
    } else {
        ex.replyXml(commandXml("0", "Missing credentials"));
        return;
    }
    // prof is set here, because both credential branches return when it is not.
    if (!(*prof)["twofa"].empty()) {
        // The token travels in the message of the "3" answer, and the client sends it back to
        // twoFaLogin. No session exists yet.
        ex.replyXml(commandXml("3", srv.state.openTwoFaToken(user)));
        return;
    }
    signedIn(srv, ex, user, "Login successful");
}

void requestDeviceAccess(Server& srv, Exchange& ex) {
    if (wrongMethod(ex, "POST")) return;
    Form f;
    if (!ex.readFormBody(f)) return;
    std::string user = f.get("userid");
    FieldList rec = {{"userid", user}};
    for (const auto& c : clientBlock(f)) rec.push_back(c);
    // Stored before the profile is looked up, so a request for an unknown user is kept as well.
    srv.state.addDeviceRequest(rec);
    auto prof = srv.state.profile(user);
    if (!prof) {
        ex.replyXml(commandXml("0", "Unknown user"));
        return;
    }
    std::string answer = (*prof)["deviceaccess"];
    // Without a configured answer the call behaves as if the user has to approve the device.
    if (answer.empty()) answer = Quovan::DEVAUTH_USER_APPROVAL_REQ_VALUE;
    if (answer == Quovan::DEVAUTH_USER_APPROVAL_REQ_VALUE)
        ex.replyXml(commandXml(answer, "Device access requested. Approve it and enter the authorization code"));
    else if (answer == Quovan::DEVAUTH_ADMIN_APPROVAL_REQ_VALUE)
        ex.replyXml(commandXml(answer, "Device access requested. An administrator must approve it first"));
    else
        ex.replyXml(commandXml(answer, "Device access refused"));
}

void twoFaLogin(Server& srv, Exchange& ex) {
    if (wrongMethod(ex, "POST")) return;
    Form f;
    if (!ex.readFormBody(f)) return;
    std::string user = f.get("userid");
    std::string token = f.get("token");
    auto owner = srv.state.twoFaTokenProfile(token);
    // The token must belong to the user named in the form; one issued to another profile is
    // refused like an unknown one.
    if (!owner || *owner != user) {
        ex.replyXml(commandXml("0", "Invalid or expired token"));
        return;
    }
    auto prof = srv.state.profile(user);
    if (!prof || (*prof)["twofa"].empty() || (*prof)["twofa"] != f.get("code")) {
        ex.replyXml(commandXml("0", "Invalid security code"));
        return;
    }
    // Closed only after the code has matched, so a wrong code can be tried again with the same
    // token, while a successful sign-in uses it up.
    srv.state.closeTwoFaToken(token);
    signedIn(srv, ex, user, "Login successful");
}

std::string sessionProfile(Server& srv, Exchange& ex) {
    std::string profile;
    // For calls that also work signed out: an expired or missing session gives an empty name and
    // no reply, unlike requireSession. The clear drops whatever checkSession may have written for
    // a session that is not valid.
    if (srv.state.checkSession(ex.cookie(State::SESSION_COOKIE), profile) != State::SessionState::Valid)
        profile.clear();
    return profile;
}

void systemStatus(Server& srv, Exchange& ex) {
    if (wrongMethod(ex, "GET")) return;
    ex.drainBody();
    ex.replyXml(recordsXml("statuses", Quovan::STATUS_RECORD, {srv.state.status(sessionProfile(srv, ex))}));
}

void getRmc(Server& srv, Exchange& ex) {
    if (wrongMethod(ex, "POST")) return;
    std::string profile;
    if (!requireSession(srv, ex, profile)) return;
    Form f;
    if (!ex.readFormBody(f)) return;
    // The fetch doubles as a status report: what the client says about itself is noted before its
    // commands are collected.
    srv.state.noteClientStatus({{"remote_client_id", f.get("remote_client_id")},
                                {"remote_client_status", f.get("remote_client_status")},
                                {"remote_client_status_message", f.get("remote_client_status_message")},
                                {"profile", profile}});
    std::vector<FieldList> records;
    for (const auto& c : srv.state.rmcFor(f.get("remote_client_id"))) {
        // The rid goes first in each record; it is the id the client sends back to ackRmc.
        FieldList r = {{Quovan::RMC_COMMAND_RID_KEY, c.rid}};
        for (const auto& field : c.fields) r.push_back(field);
        records.push_back(r);
    }
    ex.replyXml(recordsXml("rmc", Quovan::RMC_COMMAND_RECORD, records));
}

void ackRmc(Server& srv, Exchange& ex) {
    if (wrongMethod(ex, "POST")) return;
    std::string profile;
    if (!requireSession(srv, ex, profile)) return;
    Form f;
    if (!ex.readFormBody(f)) return;
    std::vector<std::string> rids;
    std::string list = f.get("command_rids");
    std::size_t pos = 0;
    // The <= lets the last piece through. With "a#b" (size 3) the first pass takes "a" and sets
    // pos to 2, the second takes "b" and sets pos to 4, which ends the loop. An empty list still
    // yields one empty id, and "a#" yields "a" and an empty one.
    while (pos <= list.size()) {
        std::size_t hash = list.find('#', pos);
        if (hash == std::string::npos) hash = list.size();
        rids.push_back(list.substr(pos, hash - pos));
        pos = hash + 1;
    }
    // The whole list is handed over at once; if several ids are unknown, the reply names just the
    // first.
    std::vector<std::string> unknown = srv.state.ackRmc(rids);
    if (unknown.empty())
        ex.replyXml(commandXml("1", "Commands acknowledged"));
    else
        ex.replyXml(commandXml("0", "Unknown command id: " + unknown.front()));
}

void authInfo(Server& srv, Exchange& ex) {
    if (wrongMethod(ex, "GET")) return;
    ex.drainBody();
    // A missing session is no error here: the reply is a normal record with an empty profile and
    // authenticated "0".
    std::string profile = sessionProfile(srv, ex);
    ex.replyXml(recordsXml("authinfo", Quovan::AUTHENTICATIONINFO_RECORD,
                           {{{"profile", profile}, {"authenticated", profile.empty() ? "0" : "1"}}}));
}

void authenticateProfile(Server& srv, Exchange& ex) {
    if (wrongMethod(ex, "POST")) return;
    Form f;
    if (!ex.readFormBody(f)) return;
    // The form names no user; the profile is found by the value in the password field alone.
    auto user = srv.state.profileBySha1(f.get("password"));
    if (!user) {
        ex.replyXml(commandXml("0", "Invalid credentials"));
        return;
    }
    auto prof = srv.state.profile(*user);
    if (!prof) {
        ex.replyXml(commandXml("0", "Invalid credentials"));
        return;
    }
    const std::string& answer = (*prof)["remoteanswer"];
    // A profile without a remote answer skips this check.
    if (!answer.empty() && f.get("secretans") != answer) {
        ex.replyXml(commandXml("0", "Wrong answer"));
        return;
    }
    // Reached only when the answer was right or none is configured. While the state still has a
    // repeat to use up, the client gets the question again instead of a session.
    if (srv.state.consumeRemoteRepeat(*user)) {
        std::string q = (*prof)["remotequestion"];
        ex.replyXml(commandXml(Quovan::REMOTE_LOGIN_REQ_VALUE, q.empty() ? "Question" : q));
        return;
    }
    if (!(*prof)["twofa"].empty()) {
        ex.replyXml(commandXml("3", srv.state.openTwoFaToken(*user)));
        return;
    }
    signedIn(srv, ex, *user, "Login successful");
}

void lanProbe(Server& srv, Exchange& ex) {
    ex.drainBody();
    std::string statusText = srv.state.setting("lanstatus");
    // 302 stands in when the setting holds no number, and the next line does the same for anything
    // outside three digits.
    int status = static_cast<int>(toInt(statusText, 302));
    if (status < 100 || status > 999) status = 302;
    // The whole table is fetched to tell an unset location from an empty one: unset gives the
    // default page, empty sends no Location header.
    Fields settings = srv.state.settings();
    auto it = settings.find("lanlocation");
    std::string location = it == settings.end() ? std::string("/ui/core/index.html") : it->second;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!location.empty()) headers.emplace_back("Location", location);
    ex.reply(status, "text/html; charset=utf-8", "<html><body>Moved</body></html>\n", headers);
}

void webPage(Server&, Exchange& ex) {
    ex.drainBody();
    ex.reply(200, "text/html; charset=utf-8", "<html><head><title>Sign in</title></head><body></body></html>\n");
}

}  // namespace

// False means nothing was read or answered, so the caller can offer the exchange to another
// handler.
bool handleSessionCall(Server& srv, Exchange& ex) {
    const std::string& p = ex.path();
    if (p == routeOf(Quovan::QUOVAN_LOGINGUEST_COMMAND)) loginGuest(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_REQUEST_DEVICE_ACCESS_COMMAND)) requestDeviceAccess(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_2FALOGIN_COMMAND)) twoFaLogin(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND)) systemStatus(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_GET_RMC_COMMANDS)) getRmc(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_ACK_RMC_COMMANDS)) ackRmc(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_GETAUTHENTICATIONINFO_COMMAND)) authInfo(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_AUTHENTICATEPROFILE_COMMAND)) authenticateProfile(srv, ex);
    else if (p == "/") lanProbe(srv, ex);
    else if (p == "/ui/core/index.html") webPage(srv, ex);
    else return false;
    return true;
}

}  // namespace PxServer
