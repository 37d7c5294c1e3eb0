/*
 * Answers the control commands that set up and list the sharing state a test needs. The dispatcher
 * compares the command name with each branch in turn; a matching branch checks its input, reads or
 * changes ShareData inside `with`, and replies after that call has released the lock. Ids made by
 * the shared counter go back in the reply, so later commands can refer to the new entry. Listings
 * are built as text under the lock, one line per entry.
 */
#include "testserver/ShareControl.h"

#include "testserver/FileStore.h"

namespace PxServer {

namespace {

void ok(Exchange& ex, const std::string& text = "ok") { ex.replyText(200, text + "\n"); }
void fail(Exchange& ex, const std::string& why) { ex.replyText(400, "error: " + why + "\n"); }

// Flags are joined in the order download, share, sync, write, and members follow the map's key
// order. With ann on the defaults and bob on all four, the result is "ann:1010,bob:1111"; an empty
// map gives an empty string.
std::string accessText(const std::map<std::string, ShareAccess>& members) {
    std::string out;
    for (const auto& m : members) {
        if (!out.empty()) out += ",";
        out += m.first + ":" + m.second.download + m.second.share + m.second.sync + m.second.write;
    }
    return out;
}

// Empty pieces are dropped and spaces are kept. For "a,,b" the pieces start at 0, 2 and 3; the
// middle one has its comma at 2, so nothing is pushed and the result is a, b.
std::vector<std::string> splitComma(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        if (comma > pos) out.push_back(text.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

}  // namespace

// `return fail(...), true` uses the comma operator: the reply is sent, then true is returned. So
// true means the command was recognised, even when the answer is an error.
bool handleShareControl(Server& srv, Exchange& ex, const std::string& cmd, const Form& f) {
    if (cmd == "share/add") {
        std::string norm;
        // Runs before the lock is taken and before an id is drawn, so a refused command leaves the
        // state unchanged. `norm` receives the path that is stored.
        if (f.get("owner").empty() || !FileStore::normalise(f.get("path"), norm)) return fail(ex, "share/add needs owner and path"), true;
        std::string id = srv.shares.with([&](ShareData& d) {
            ShareEntry e;
            e.id = d.newId();
            e.path = norm;
            e.owner = f.get("owner");
            e.name = f.get("name", FileStore::nameOf(norm));
            e.password = f.get("password");
            e.token = randomToken(8);
            d.shares[e.id] = e;
            return e.id;
        });
        return ok(ex, id), true;
    }
    if (cmd == "shares") {
        std::string out;
        srv.shares.with([&](ShareData& d) {
            for (const auto& s : d.shares) {
                const ShareEntry& e = s.second;
                out += formLine({{"id", e.id},
                                 {"path", e.path},
                                 {"owner", e.owner},
                                 {"name", e.name},
                                 {"password", e.password},
                                 {"allowpublicaccess", std::to_string(e.publicSwitches[0])},
                                 {"allowpublicupload", std::to_string(e.publicSwitches[1])},
                                 {"allowpublicviewonly", std::to_string(e.publicSwitches[2])},
                                 {"allowpublicuploadonly", std::to_string(e.publicSwitches[3])},
                                 {"users", accessText(e.users)},
                                 {"groups", accessText(e.groups)}}) +
                       "\n";
            }
        });
        return ex.replyText(200, out), true;
    }
    if (cmd == "group/add") {
        if (f.get("name").empty()) return fail(ex, "group/add needs a name"), true;
        std::string id = srv.shares.with([&](ShareData& d) {
            GroupEntry g;
            // The default argument is evaluated before `get` runs, so the counter advances even
            // when the command brings its own id. An id already present has its group replaced.
            g.id = f.get("id", d.newId());
            g.name = f.get("name");
            g.members = splitComma(f.get("members"));
            d.groups[g.id] = g;
            return g.id;
        });
        return ok(ex, id), true;
    }
    if (cmd == "favorites/add") {
        if (f.get("profile").empty()) return fail(ex, "favorites/add needs a profile"), true;
        std::string id = srv.shares.with([&](ShareData& d) {
            FavoriteList l;
            l.id = d.newId();
            l.owner = f.get("profile");
            l.type = f.get("type");
            l.name = f.get("name");
            d.favorites[l.id] = l;
            return l.id;
        });
        return ok(ex, id), true;
    }
    if (cmd == "favorites/entry") {
        bool found = srv.shares.with([&](ShareData& d) {
            auto it = d.favorites.find(f.get("id"));
            if (it == d.favorites.end()) return false;
            const std::string path = f.get("path");
            std::size_t slash = path.rfind('/');
            // Without a given name the part after the last slash is used: "/docs/a.txt" becomes
            // "a.txt", and a path with no slash is its own name.
            it->second.entries.push_back(
                {{"path", path}, {"name", f.get("name", slash == std::string::npos ? path : path.substr(slash + 1))}});
            return true;
        });
        if (!found) return fail(ex, "no such favourite list"), true;
        return ok(ex), true;
    }
    if (cmd == "plugin/add") {
        srv.shares.with([&](ShareData& d) { d.plugins.push_back(f.fields); });
        return ok(ex), true;
    }
    if (cmd == "plugin/clear") {
        srv.shares.with([&](ShareData& d) { d.plugins.clear(); });
        return ok(ex), true;
    }
    if (cmd == "acls") {
        std::string out;
        srv.shares.with([&](ShareData& d) {
            // The map key is not printed, so a line shows a path only if the entry's own fields
            // hold one.
            for (const auto& p : d.acls)
                for (const auto& e : p.second) out += formLine(e) + "\n";
        });
        return ex.replyText(200, out), true;
    }
    // No branch matched and `ex` is untouched, so the caller can still answer it.
    return false;
}

}  // namespace PxServer
