/*
 * Answers the sharing calls: shares, their members, public access and links, as well as
 * favourites, plug-ins and access rules. handleShareCall picks a handler by path and gives it a
 * Call, whose begin must succeed before the profile and form can be used. Handlers work on the
 * shared data inside a callback passed to shares.with, carry results out in local variables or the
 * return value, and reply after it returns. A helper that returns false has usually sent the
 * refusal already, so the handler just returns.
 */
#include "testserver/ShareCalls.h"

#include <algorithm>
#include <cctype>

#include "connector/Constants.h"
#include "testserver/FileStore.h"

namespace PxServer {

namespace {

using Record = std::vector<std::pair<std::string, std::string>>;

// Without a "?" find gives npos, and substr then returns the whole command.
std::string routeOf(const std::string& command) { return command.substr(0, command.find('?')); }

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// One call's session, method and form, with the refusal helpers.
class Call {
public:
    // Only binds the references; nothing is read or answered until begin runs.
    Call(Server& srv, Exchange& ex) : srv(srv), ex(ex) {}

    // Method check, session check and the form (query, then body for a POST).
    bool begin(const char* method, bool readForm = true) {
        if (ex.method() != method) {
            ex.drainBody();
            ex.replyXml(commandXml("0", std::string("Method not allowed, use ") + method), 405);
            return false;
        }
        // The session is settled before the form is parsed; requireSession fills profile and sends
        // the 401 itself.
        if (!requireSession(srv, ex, profile)) return false;
        // The form starts out with the query fields and the body is read into the same object, so
        // get finds a field from either place. A GET has the query alone.
        form = ex.query();
        // With readForm false the body stays unread for the caller, as applyAcl needs.
        if (readForm && ex.method() == "POST" && !ex.readFormBody(form)) return false;
        return true;
    }
    std::string get(const std::string& name) const { return form.get(name); }
    void answer(bool ok, const std::string& message, const Record& extra = {}) {
        ex.replyXml(commandXml(ok ? "1" : "0", message, extra));
    }
    // A path the profile may reach; answers the refusal itself.
    bool path(const std::string& raw, std::string& norm, bool mustExist = true) {
        // answer returns nothing, so the comma expression sends the refusal and then yields false.
        // The path is normalised first because the two checks below work on the normalised form.
        if (!FileStore::normalise(raw, norm)) return answer(false, "Invalid path"), false;
        if (!FileStore::mayAccess(profile, norm)) return answer(false, "Access denied"), false;
        // Calls that only look something up by path pass mustExist false, so a path without a file
        // can still be asked about.
        if (mustExist && !FileStore(srv.dataRoot).stat(norm)) return answer(false, "File not found"), false;
        return true;
    }
    void records(const std::string& root, const std::string& name, const std::vector<Record>& recs,
                 const Record& meta = {}) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + ">";
        // The meta element comes before the records and is left out altogether when empty.
        if (!meta.empty()) xml += fields("meta", meta);
        for (const auto& r : recs) xml += fields(name, r);
        ex.replyXml(xml + "</" + root + ">\n");
    }

    // Public because the handlers are free functions that use the server, the exchange, the
    // profile and the form directly.
    Server& srv;
    Exchange& ex;
    std::string profile;
    Form form;

private:
    static std::string fields(const std::string& name, const Record& r) {
        std::string out = "<" + name + ">";
        // Only the values are escaped; names go out as they are, so they must be valid XML element
        // names.
        for (const auto& f : r) out += "<" + f.first + ">" + xmlEscape(f.second) + "</" + f.first + ">";
        return out + "</" + name + ">";
    }
};

bool isFlag(const std::string& v) { return v == "0" || v == "1"; }

// The password itself is not part of the record, only whether there is one; its owner can fetch it
// through getSharePassword. The order of publicSwitches here must match the names array in
// setAllowPublicAccess.
Record shareRecord(const ShareEntry& s, const std::string& base) {
    return {{"shareid", s.id},
            {"sharename", s.name},
            {"sharelocation", s.path},
            {"owner", s.owner},
            {"sharelink", base + "/url/" + s.token},
            {"allowpublicaccess", std::to_string(s.publicSwitches[0])},
            {"allowpublicupload", std::to_string(s.publicSwitches[1])},
            {"allowpublicviewonly", std::to_string(s.publicSwitches[2])},
            {"allowpublicuploadonly", std::to_string(s.publicSwitches[3])},
            {"haspassword", s.password.empty() ? "0" : "1"},
            {"users", std::to_string(s.users.size())},
            {"groups", std::to_string(s.groups.size())}};
}

// Readable for the owner, a listed user, or a member of a listed group. It takes the ShareData
// because the share stores group ids only; call it inside shares.with.
bool mayRead(const ShareEntry& s, const std::string& profile, const ShareData& d) {
    if (s.owner == profile || s.users.count(profile)) return true;
    for (const auto& g : s.groups) {
        auto it = d.groups.find(g.first);
        // A share can list a group id that is no longer in the group table; such an entry grants
        // nothing.
        if (it != d.groups.end() &&
            std::find(it->second.members.begin(), it->second.members.end(), profile) != it->second.members.end())
            return true;
    }
    return false;
}

std::string base(Exchange& ex) { return ex.scheme() + "://" + ex.hostPort(); }

// ---- Shares ------------------------------------------------------------------------

void quickShare(Call& c) {
    std::string norm;
    if (!c.begin("POST") || !c.path(c.get("sharelocation"), norm)) return;
    const std::string link = base(c.ex);
    std::vector<Record> recs;
    bool created = false;
    c.srv.shares.with([&](ShareData& d) {
        // A share already found for this path and profile is returned as it is, so a repeated call
        // gives the same id and token with created "0".
        ShareEntry* s = d.shareAt(norm, c.profile);
        if (!s) {
            ShareEntry e;
            e.id = d.newId();
            e.path = norm;
            e.owner = c.profile;
            e.name = FileStore::nameOf(norm);
            e.token = randomToken(8);
            // s has to point at the stored entry, since the local e ends with this block and s is
            // read after it.
            s = &(d.shares[e.id] = e);
            created = true;
        }
        recs.push_back(shareRecord(*s, link));
    });
    c.records("shares", Quovan::QUICKSHARE_RECORD, recs, {{"total", "1"}, {"created", created ? "1" : "0"}});
}

void deleteShare(Call& c) {
    if (!c.begin("POST")) return;
    const std::string id = c.get("shareid");
    // The callback returns the refusal text, empty for success. The return type is spelled out
    // because literals and a std::string could not be deduced to one type.
    std::string refusal = c.srv.shares.with([&](ShareData& d) -> std::string {
        auto it = d.shares.find(id);
        if (it == d.shares.end()) return "Share not found";
        if (it->second.owner != c.profile) return "Access denied";
        d.shares.erase(it);
        return std::string();
    });
    c.answer(refusal.empty(), refusal.empty() ? "Share deleted" : refusal);
}

void getShareForId(Call& c) {
    if (!c.begin("POST")) return;
    const std::string id = c.get("shareid");
    const std::string link = base(c.ex);
    std::vector<Record> recs;
    bool found = c.srv.shares.with([&](ShareData& d) {
        auto it = d.shares.find(id);
        // A share that is absent and one the profile may not read get the same answer.
        if (it == d.shares.end() || !mayRead(it->second, c.profile, d)) return false;
        recs.push_back(shareRecord(it->second, link));
        return true;
    });
    if (!found) return c.answer(false, "Share not found");
    c.records("shares", Quovan::QUICKSHARE_RECORD, recs);
}

void getShareForPath(Call& c) {
    std::string norm;
    // mustExist is false, so a path without a file gives an empty list rather than "File not
    // found".
    if (!c.begin("POST") || !c.path(c.get("path"), norm, false)) return;
    const std::string link = base(c.ex);
    std::vector<Record> recs;
    c.srv.shares.with([&](ShareData& d) {
        if (ShareEntry* s = d.shareAt(norm, c.profile)) recs.push_back(shareRecord(*s, link));
    });
    c.records("shares", Quovan::QUICKSHARE_RECORD, recs);  // none: an empty list
}

void getShares(Call& c) {
    if (!c.begin("POST")) return;
    const std::string link = base(c.ex);
    std::vector<Record> recs;
    c.srv.shares.with([&](ShareData& d) {
        for (const auto& s : d.shares)
            if (mayRead(s.second, c.profile, d)) recs.push_back(shareRecord(s.second, link));
    });
    c.records("shares", Quovan::QUICKSHARE_RECORD, recs, {{"total", std::to_string(recs.size())}});
}

void leaveShare(Call& c) {
    std::string norm;
    // Only the normalised form is needed, so neither access nor existence is checked; the
    // membership below decides.
    if (!c.begin("POST") || !FileStore::normalise(c.get("path"), norm)) {
        // Two steps can fail above: begin replies itself, normalise does not. Without this test a
        // failed begin would be answered twice.
        if (!c.ex.replied()) c.answer(false, "Invalid path");
        return;
    }
    // Ends at the first share at this path that lists the profile as a user. Access through a
    // group or as owner has no such entry, so it cannot be left this way.
    bool left = c.srv.shares.with([&](ShareData& d) {
        for (auto& s : d.shares)
            if (s.second.path == norm && s.second.users.erase(c.profile)) return true;
        return false;
    });
    c.answer(left, left ? "Share left" : "Not a member of a share at this path");
}

// ---- Members and directory ------------------------------------------------------------

// Runs `change` on the share the session's profile owns; answers refusals.
template <class F>
void ownShare(Call& c, const std::string& id, F&& change) {
    // change runs only when the share exists and belongs to the profile. It returns an empty
    // string for success or the text of the refusal, and must not reply itself because the reply
    // follows below.
    std::string refusal = c.srv.shares.with([&](ShareData& d) -> std::string {
        auto it = d.shares.find(id);
        if (it == d.shares.end()) return "Share not found";
        if (it->second.owner != c.profile) return "Access denied";
        return change(d, it->second);
    });
    if (refusal.empty()) c.answer(true, "Share updated");
    else c.answer(false, refusal);
}

void memberList(Call& c, bool users) {
    if (!c.begin("POST")) return;
    const std::string id = c.get("shareid");
    std::vector<Record> recs;
    bool found = c.srv.shares.with([&](ShareData& d) {
        auto it = d.shares.find(id);
        // Stricter than mayRead: members can see the share but only the owner can list who has
        // access.
        if (it == d.shares.end() || it->second.owner != c.profile) return false;
        for (const auto& m : users ? it->second.users : it->second.groups) {
            Record r;
            if (users) r.emplace_back("name", m.first);
            else {
                r.emplace_back("groupid", m.first);
                // A group missing from the table keeps its place in the list with an empty name,
                // so the owner still sees its id and can remove it.
                auto g = d.groups.find(m.first);
                r.emplace_back("groupname", g == d.groups.end() ? std::string() : g->second.name);
            }
            r.insert(r.end(), {{"download", m.second.download},
                               {"share", m.second.share},
                               {"sync", m.second.sync},
                               {"write", m.second.write}});
            recs.push_back(r);
        }
        return true;
    });
    if (!found) return c.answer(false, "Share not found");
    c.records(users ? "users" : "groups", users ? Quovan::USER_RECORD : Quovan::GROUP_RECORD, recs,
              {{"shareid", id}, {"total", std::to_string(recs.size())}});
}

void searchGroups(Call& c) {
    if (!c.begin("POST")) return;
    std::vector<Record> recs;
    c.srv.shares.with([&](ShareData& d) {
        for (const auto& g : d.groups)
            recs.push_back({{"groupid", g.second.id},
                            {"groupname", g.second.name},
                            {"members", std::to_string(g.second.members.size())}});
    });
    c.records("groups", Quovan::GROUP_RECORD, recs);
}

void searchProfiles(Call& c) {
    if (!c.begin("POST")) return;
    const std::string filter = lower(c.get("filter"));
    std::vector<Record> recs;
    // The profiles live in State, not in ShareData, so no shares.with is needed here.
    for (const auto& p : c.srv.state.profiles()) {
        auto email = p.second.find("email");
        const std::string mail = email == p.second.end() ? std::string() : email->second;
        // A match anywhere in the name or the address counts, ignoring case: "LE" finds "alex". An
        // empty filter is found at position 0 of every string and lists all profiles.
        if (lower(p.first).find(filter) == std::string::npos && lower(mail).find(filter) == std::string::npos)
            continue;
        recs.push_back({{"name", p.first}, {"email", mail}});
    }
    c.records("profiles", Quovan::PROFILE_RECORD, recs);
}

void addMember(Call& c, bool user) {
    if (!c.begin("POST")) return;
    const std::string member = c.get(user ? "userid" : "groupid");
    // Users are looked up in State before the callback; groups are part of ShareData and are
    // checked inside it, so known is simply true for them.
    const bool known = user ? c.srv.state.profile(member).has_value() : true;
    ownShare(c, c.get("shareid"), [&](ShareData& d, ShareEntry& s) -> std::string {
        // The owner has access without a list entry and is refused like an unknown user.
        if (user && (!known || member == s.owner)) return "Unknown user";
        if (!user && !d.groups.count(member)) return "Unknown group";
        auto& list = user ? s.users : s.groups;
        // An existing entry is refused rather than overwritten, which keeps the access flags set
        // for it.
        if (list.count(member)) return user ? "User already has access" : "Group already has access";
        // A new member starts with the defaults of ShareAccess; setMemberAccess changes them
        // afterwards.
        list[member] = ShareAccess();
        return std::string();
    });
}

void deleteMember(Call& c, bool user) {
    if (!c.begin("POST")) return;
    const std::string member = c.get(user ? "userid" : "groupid");
    ownShare(c, c.get("shareid"), [&](ShareData&, ShareEntry& s) -> std::string {
        // erase returns the number of entries removed, so 0 means the member was not listed.
        if (!(user ? s.users : s.groups).erase(member)) return user ? "User has no access" : "Group has no access";
        return std::string();
    });
}

void setMemberAccess(Call& c, bool user) {
    if (!c.begin("POST")) return;
    const std::string member = c.get(user ? "userid" : "groupid");
    ShareAccess a;
    a.download = c.get("download");
    a.share = c.get("share");
    a.sync = c.get("sync");
    a.write = c.get("write");
    // All four flags are required in each call and must be exactly "0" or "1"; an empty value or
    // "true" is refused before the share is looked up.
    if (!isFlag(a.download) || !isFlag(a.share) || !isFlag(a.sync) || !isFlag(a.write))
        return c.answer(false, "Invalid access flag");
    ownShare(c, c.get("shareid"), [&](ShareData&, ShareEntry& s) -> std::string {
        auto& list = user ? s.users : s.groups;
        auto it = list.find(member);
        // Changing access does not add a member; addMember has to come first.
        if (it == list.end()) return user ? "User has no access" : "Group has no access";
        // Replaces all four flags together, so there is no partial update.
        it->second = a;
        return std::string();
    });
}

// ---- Passwords and public access -------------------------------------------------------

void setAllowPublicAccess(Call& c) {
    if (!c.begin("POST")) return;
    // The position of a name is its index in publicSwitches, which shareRecord reads back in the
    // same order.
    static const char* const names[4] = {"allowpublicaccess", "allowpublicupload", "allowpublicviewonly",
                                         "allowpublicuploadonly"};
    std::int64_t values[4];
    for (int i = 0; i < 4; ++i) {
        const std::string v = c.get(names[i]);
        // INT64_MIN marks text that is not a number, so that one value cannot be set. Other
        // integers pass, not just 0 and 1.
        values[i] = toInt(v, INT64_MIN);
        if (v.empty() || values[i] == INT64_MIN) return c.answer(false, std::string("Invalid value of ") + names[i]);
    }
    ownShare(c, c.get("shareid"), [&](ShareData&, ShareEntry& s) -> std::string {
        // Copied only after all four values have parsed: if the third is bad, the first two have
        // not touched the share.
        std::copy(values, values + 4, s.publicSwitches);
        return std::string();
    });
}

void getRandomPassword(Call& c) {
    if (!c.begin("GET")) return;
    // The password is returned as the message and not stored; it takes effect only when a client
    // sends it to updateShare.
    c.answer(true, randomToken(6));
}

void updateShare(Call& c) {
    if (!c.begin("POST")) return;
    const std::string password = c.get("sharepassword");
    ownShare(c, c.get("shareid"), [&](ShareData&, ShareEntry& s) -> std::string {
        // An empty value removes the password, and shareRecord then reports haspassword "0".
        s.password = password;
        return std::string();
    });
}

void getSharePassword(Call& c) {
    if (!c.begin("POST")) return;
    const std::string id = c.get("shareid");
    std::string password;
    std::string refusal = c.srv.shares.with([&](ShareData& d) -> std::string {
        auto it = d.shares.find(id);
        if (it == d.shares.end()) return "Share not found";
        if (it->second.owner != c.profile) return "Access denied";
        // Carried out through the captured variable because the return value is the refusal. A
        // share without a password therefore still answers "1", with an empty message.
        password = it->second.password;
        return std::string();
    });
    if (!refusal.empty()) return c.answer(false, refusal);
    c.answer(true, password);
}

// ---- Links -------------------------------------------------------------------------------

// Answers a text about the share the profile owns; 404 text when none.
template <class F>
void shareText(Call& c, F&& make) {
    if (!c.begin("POST")) return;
    const std::string id = c.get("shareid");
    std::string text;
    bool found = c.srv.shares.with([&](ShareData& d) {
        auto it = d.shares.find(id);
        if (it == d.shares.end() || it->second.owner != c.profile) return false;
        // make gets the stored entry and may change it, as the e-mail link does with the name.
        text = make(it->second);
        return true;
    });
    // Both outcomes of this call are plain replies rather than command records, so a client has to
    // go by the status code.
    if (!found) return c.ex.replyText(404, "Share not found");
    // The first character picks the content type: the upload form starts with "<" and goes out as
    // HTML, the links as plain text.
    c.ex.reply(200, text.rfind("<", 0) == 0 ? "text/html; charset=utf-8" : "text/plain; charset=utf-8", text);
}

// ---- Access control, favourites, plug-ins -------------------------------------------------

void accessDetails(Call& c) {
    std::string norm;
    if (!c.begin("POST") || !c.path(c.get("fullpath"), norm)) return;
    std::string shareId;
    c.srv.shares.with([&](ShareData& d) {
        if (ShareEntry* s = d.shareAt(norm, c.profile)) shareId = s->id;
    });
    // The slash keeps similar names apart: for profile "ann", "/ann" and "/ann/x" are its own,
    // while "/anna/x" is not.
    const bool own = norm.rfind("/" + c.profile + "/", 0) == 0 || norm == "/" + c.profile;
    // path has already turned away what the profile may not reach, so canread and canwrite are
    // constant; only canshare depends on whose folder it is.
    c.records("permissions", Quovan::PERMISSION_RECORD,
              {{{"path", norm},
                {"canread", "1"},
                {"canwrite", "1"},
                {"canshare", own ? "1" : "0"},
                {"isshared", shareId.empty() ? "0" : "1"},
                {"shareid", shareId}}},
              {{"total", "1"}});
}

void pluginList(Call& c) {
    if (!c.begin("GET")) return;
    // The lambda returns by value, so the reply is built from a copy after the callback has ended.
    auto recs = c.srv.shares.with([](ShareData& d) { return d.plugins; });
    c.records("plugins", Quovan::PLUGIN_RECORD, recs);
}

void favoriteLists(Call& c) {
    if (!c.begin("GET")) return;
    const std::string type = c.get("type");
    std::vector<Record> recs;
    c.srv.shares.with([&](ShareData& d) {
        // An empty type lists the profile's favourites of all types.
        for (const auto& l : d.favorites)
            if (l.second.owner == c.profile && (type.empty() || l.second.type == type))
                recs.push_back({{"id", l.second.id},
                                {"name", l.second.name},
                                {"type", l.second.type},
                                {"count", std::to_string(l.second.entries.size())}});
    });
    c.records("favoritelists", Quovan::FAVORITELIST_RECORD, recs);
}

void favoritesInList(Call& c) {
    if (!c.begin("GET")) return;
    const std::string id = c.get("id");
    std::vector<Record> recs;
    bool found = c.srv.shares.with([&](ShareData& d) {
        auto it = d.favorites.find(id);
        // Another profile's list is answered like one that does not exist.
        if (it == d.favorites.end() || it->second.owner != c.profile) return false;
        recs = it->second.entries;
        return true;
    });
    if (!found) return c.answer(false, "List not found");
    c.records("entries", Quovan::FAVORITEENTRY_RECORD, recs, {{"id", id}, {"total", std::to_string(recs.size())}});
}

void aclsForPath(Call& c) {
    std::string norm;
    if (!c.begin("GET") || !c.path(c.get("path"), norm, false)) return;
    auto recs = c.srv.shares.with([&](ShareData& d) {
        auto it = d.acls.find(norm);
        // A path without rules gives an empty list with total "0", not an error.
        return it == d.acls.end() ? std::vector<Record>() : it->second;
    });
    c.records("acls", Quovan::ACL_RECORD, recs, {{"path", norm}, {"total", std::to_string(recs.size())}});
}

// The body is the client's own format; it is kept as it came, as one entry.
void applyAcl(Call& c) {
    std::string norm;
    // With readForm false the form holds the query fields alone, so the path has to come in the
    // query while the body stays raw.
    if (!c.begin("POST", false)) return;
    // The body is read (and so recorded) before any answer.
    bool tooLarge = false;
    // At most 65536 bytes are accepted; a longer body is read to its end below and refused, and
    // nothing of it is stored.
    const std::string rule = c.ex.readBody(64 * 1024, tooLarge);
    if (tooLarge) {
        c.ex.drainBody();
        return c.answer(false, "ACL too large");
    }
    if (!c.path(c.get("path"), norm)) return;
    if (rule.empty()) return c.answer(false, "Empty ACL");
    c.srv.shares.with([&](ShareData& d) {
        // Rules are appended, so applying the same one twice leaves two entries with different
        // ids. The ids come from the same newId that numbers the shares.
        d.acls[norm].push_back({{"aclid", d.newId()}, {"path", norm}, {"owner", c.profile}, {"rule", rule}});
    });
    c.answer(true, "ACL applied");
}

}  // namespace

bool handleShareCall(Server& srv, Exchange& ex) {
    using namespace Quovan;
    const std::string& p = ex.path();
    // Made before the route is known, which does no harm as it neither reads nor replies; an
    // unmatched path leaves the exchange unanswered for another handler.
    Call c(srv, ex);
    if (p == QUOVAN_QUICKSHARE) quickShare(c);
    else if (p == QUOVAN_SHARE_DELETE) deleteShare(c);
    else if (p == QUOVAN_SHARE_GET_FOR_ID) getShareForId(c);
    else if (p == QUOVAN_SHARE_GET_FOR_PATH) getShareForPath(c);
    else if (p == QUOVAN_GET_SHARES) getShares(c);
    else if (p == QUOVAN_LEAVE_SHARE) leaveShare(c);
    else if (p == QUOVAN_SHARE_GET_USER_ACCESS) memberList(c, true);
    else if (p == QUOVAN_SHARE_GET_GROUP_ACCESS) memberList(c, false);
    else if (p == QUOVAN_SEARCH_GROUPS) searchGroups(c);
    else if (p == QUOVAN_SEARCH_PROFILE) searchProfiles(c);
    else if (p == QUOVAN_ADD_USER_TO_SHARE) addMember(c, true);
    else if (p == QUOVAN_ADD_GROUP_TO_SHARE) addMember(c, false);
    else if (p == QUOVAN_DELETE_USER_FROM_SHARE) deleteMember(c, true);
    else if (p == QUOVAN_DELETE_GROUP_FROM_SHARE) deleteMember(c, false);
    else if (p == QUOVAN_SET_USER_ACCESS_FOR_SHARE) setMemberAccess(c, true);
    else if (p == QUOVAN_SET_GROUP_ACCESS_FOR_SHARE) setMemberAccess(c, false);
    else if (p == QUOVAN_SET_ALLOW_PUBLIC_ACCESS) setAllowPublicAccess(c);
    else if (p == QUOVAN_GETRANDOMPASSWORD_COMMAND) getRandomPassword(c);
    else if (p == QUOVAN_UPDATE_SHARE) updateShare(c);
    else if (p == QUOVAN_GET_PASSWORD_FOR_SHARE) getSharePassword(c);
    else if (p == QUOVAN_SHARE_GET_PRIVATE_URL) {
        const std::string b = base(ex);
        // The private link is built from the token alone, so renaming the share does not change
        // it.
        shareText(c, [&](ShareEntry& s) { return b + "/url/" + s.token; });
    } else if (p == QUOVAN_GET_URL_FOR_EMAIL) {
        const std::string b = base(ex);
        shareText(c, [&](ShareEntry& s) {
            // The form is still empty when this lambda is made; it is read through c when
            // shareText runs the lambda, after begin has filled it.
            const std::string name = c.form.get("sharename");
            // This renames the stored share for good, so later listings show the new name too. An
            // empty name keeps the old one.
            if (!name.empty()) s.name = name;
            // The name is encoded because it may hold characters such as "?" or "/" that would
            // change how the link is split.
            return b + "/url/" + percentEncodeAll(s.name) + "?token=" + s.token;
        });
    } else if (p == QUOVAN_GET_UPLOAD_FORM) {
        const std::string b = base(ex);
        shareText(c, [&](ShareEntry& s) {
            // The text must begin with "<", since shareText goes by that to send it as HTML.
            return "<form method=\"post\" enctype=\"multipart/form-data\" action=\"" + b + "/upload/" + s.token +
                   "\">\n<input type=\"file\" name=\"filedata\"/>\n<input type=\"submit\" value=\"Upload\"/>\n"
                   "</form>\n";
        });
    } else if (p == QUOVAN_GETACCESSDETAILSFORPATH_COMMAND) accessDetails(c);
    else if (p == routeOf(QUOVAN_GETPLUGINLAUNCHLIST_COMMAND)) pluginList(c);
    else if (p == routeOf(QUOVAN_GETALLFAVORITELISTS_COMMAND)) favoriteLists(c);
    else if (p == routeOf(QUOVAN_GETFAVORITESINLIST_COMMAND)) favoritesInList(c);
    else if (p == routeOf(QUOVAN_GETALLACLSFORPATH_COMMAND)) aclsForPath(c);
    else if (p == routeOf(QUOVAN_APPLYACL_COMMAND)) applyAcl(c);
    else return false;
    return true;
}

}  // namespace PxServer
