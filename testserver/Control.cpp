/*
 * Carries out the commands by which tests steer and inspect the server. The path after the prefix
 * names the command; its fields come from the query and, on a POST, from a form body.
 * handleControl compares the name with one command after another, and the first match acts on the
 * Server's state, recorder, faults or files, replies and returns. Names it does not know go to
 * handleShareControl and then end in a 404. Replies are plain text, one line per item for lists,
 * and a refused command gets a 400 that starts with "error:".
 */
#include "testserver/Control.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testserver/FileStore.h"
#include "testserver/ShareControl.h"

namespace PxServer {

const std::string CONTROL_PREFIX = "/__control/";

namespace {

// Adds the line end itself; the list commands call replyText directly because lines() has already
// ended each item.
void ok(Exchange& ex, const std::string& text = "ok") { ex.replyText(200, text + "\n"); }
void fail(Exchange& ex, const std::string& why) { ex.replyText(400, "error: " + why + "\n"); }

// An empty list gives an empty body, so a reader can count lines to count items.
std::string lines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& l : items) out += l + "\n";
    return out;
}

// Creates every missing folder of a local path (mode 0700).
bool makeFolders(const std::string& local) {
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts past the previous slash, so a leading one is not taken as a folder.
        // "/data/anna/x" makes "/data", then "/data/anna", then, when no slash is left, the whole
        // path.
        pos = local.find('/', pos + 1);
        partial = local.substr(0, pos);
        if (partial.empty()) continue;
        // A folder that already exists is no error, which lets callers ask for the same path
        // again.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Sends the 400 itself when the path is refused, so callers must return on false without a second
// reply. The root "/" is refused here, while fileStat, which does not use this, lets it through.
bool resolve(Server& srv, Exchange& ex, const std::string& serverPath, std::string& local) {
    std::string norm;
    if (!FileStore::normalise(serverPath, norm) || norm == "/") {
        fail(ex, "bad path '" + serverPath + "'");
        return false;
    }
    local = FileStore(srv.dataRoot).localPath(norm);
    return true;
}

void filePut(Server& srv, Exchange& ex, const Form& q) {
    std::string local;
    if (!resolve(srv, ex, q.get("path"), local)) return;
    std::size_t slash = local.rfind('/');
    // Creates the folders above the file; the part after the last slash is the file's own name.
    if (!makeFolders(local.substr(0, slash))) return fail(ex, "cannot create folders");
    {
        // The block closes the stream before the size and time are set: bytes still buffered would
        // otherwise reach the file afterwards and change both.
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        if (!out) return fail(ex, "cannot write file");
        // Copies in pieces of 256 KiB, so a large upload is not held in memory whole.
        std::vector<char> buf(256 * 1024);
        while (ex.body().good()) {
            ex.body().read(buf.data(), static_cast<std::streamsize>(buf.size()));
            // The last read usually comes up short and ends the stream, but its bytes still count
            // and are written before the loop condition stops.
            std::streamsize n = ex.body().gcount();
            if (n <= 0) break;
            out.write(buf.data(), n);
        }
        if (!out) return fail(ex, "write failed");
    }
    if (q.has("size")) {
        // truncate cuts the file or extends it with zero bytes, so a large file needs no large
        // body: size=1048576 with an empty body gives 1 MiB of zeros. A negative size is refused.
        std::int64_t size = toInt(q.get("size"), -1);
        if (size < 0 || ::truncate(local.c_str(), static_cast<off_t>(size)) != 0) return fail(ex, "bad size");
    }
    // Comes last, since writing and truncating set the modification time themselves. The value is
    // in whole seconds and goes to the access time too.
    if (q.has("mtime")) {
        struct timeval tv[2] = {};
        tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(toInt(q.get("mtime"), 0));
        ::utimes(local.c_str(), tv);
    }
    ok(ex);
}

void fileGet(Server& srv, Exchange& ex, const Form& q) {
    std::string local;
    if (!resolve(srv, ex, q.get("path"), local)) return;
    struct ::stat st {};
    // A folder is answered like a missing file, with 404.
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ex.replyText(404, "error: no such file\n");
        return;
    }
    ex.replyFile(200, local, 0, static_cast<std::uint64_t>(st.st_size), {});
}

void fileMkdir(Server& srv, Exchange& ex, const Form& q) {
    std::string local;
    if (!resolve(srv, ex, q.get("path"), local)) return;
    if (!makeFolders(local)) return fail(ex, "cannot create folder");
    ok(ex);
}

void fileStat(Server& srv, Exchange& ex, const Form& q) {
    std::string norm;
    if (!FileStore::normalise(q.get("path"), norm)) return fail(ex, "bad path");
    auto e = FileStore(srv.dataRoot).stat(norm);
    if (!e) {
        ex.replyText(404, "error: no such entry\n");
        return;
    }
    // One line in form encoding, with the type as "dir" or "file".
    ok(ex, formLine({{"type", e->isDir ? "dir" : "file"},
                     {"size", std::to_string(e->size)},
                     {"mtime", std::to_string(e->mtime)}}));
}

// Keeps the order of the remaining fields, and repeated ones too.
FieldList withoutKeys(const Form& f, std::initializer_list<const char*> drop) {
    FieldList out;
    for (const auto& field : f.fields) {
        bool skip = false;
        for (const char* d : drop) skip = skip || field.first == d;
        if (!skip) out.push_back(field);
    }
    return out;
}

}  // namespace

void handleControl(Server& srv, Exchange& ex) {
    // The caller must pass a path that begins with the prefix, since its length is cut off
    // unchecked: "/__control/file/put" gives "file/put".
    std::string cmd = ex.path().substr(CONTROL_PREFIX.size());
    Form f = ex.query();
    // Has to come before the form is read: the body of this request is the file's content, so its
    // fields come from the query alone.
    if (cmd == "file/put") return filePut(srv, ex, f);
    if (ex.method() == "POST") {
        std::string type = ex.header("Content-Type");
        // A POST without a content type is read as a form, up to 16 MiB. When reading fails,
        // nothing more is done here.
        if (type.empty() || type.find("application/x-www-form-urlencoded") != std::string::npos) {
            if (!ex.readFormBody(f, 16 * 1024 * 1024)) return;
        } else {
            // Another kind of body is read and dropped, as bytes left over would stand in front of
            // the next request on a connection kept open.
            ex.drainBody();
        }
    }

    if (cmd == "ping") return ok(ex, "pong");
    if (cmd == "reset") {
        srv.state.reset();
        srv.shares.reset();
        srv.recorder.clear();
        srv.faults.clear(std::string());
        return ok(ex);
    }
    if (cmd == "ports") {
        FieldList p;
        for (const auto& l : srv.ports) p.emplace_back(l.first, std::to_string(l.second));
        return ok(ex, formLine(p));
    }

    // Profiles
    if (cmd == "profile/add") {
        std::string name = f.get("name");
        // The name becomes a folder name below dataRoot, so it is checked before anything is
        // stored.
        if (!FileStore::validName(name)) return fail(ex, "bad profile name");
        Fields fields;
        // Everything but the name is stored as the profile's fields; of a repeated key the last
        // value stays.
        for (const auto& field : withoutKeys(f, {"name"})) fields[field.first] = field.second;
        srv.state.setProfile(name, fields);
        std::string folder = srv.dataRoot + "/" + name;
        // With nofolder=1 the profile is added without creating its folder.
        if (f.get("nofolder") != "1") makeFolders(folder);
        return ok(ex);
    }
    if (cmd == "profile/set") {
        if (!srv.state.setProfileField(f.get("name"), f.get("key"), f.get("value"))) return fail(ex, "no such profile");
        return ok(ex);
    }
    if (cmd == "profile/remove") {
        if (!srv.state.removeProfile(f.get("name"))) return fail(ex, "no such profile");
        return ok(ex);
    }
    if (cmd == "profiles") {
        std::vector<std::string> out;
        for (const auto& p : srv.state.profiles()) {
            // The name leads the line, and the stored fields follow it.
            FieldList l = {{"name", p.first}};
            for (const auto& field : p.second) l.push_back(field);
            out.push_back(formLine(l));
        }
        return ex.replyText(200, lines(out));
    }

    // Status document
    if (cmd == "status/set") {
        if (f.get("key").empty()) return fail(ex, "status/set needs a key");
        srv.state.setStatus(f.get("key"), f.get("value"));
        return ok(ex);
    }
    if (cmd == "status/remove") {
        srv.state.removeStatus(f.get("key"));
        return ok(ex);
    }
    if (cmd == "status") return ok(ex, formLine(srv.state.status(f.get("profile"))));

    // Behaviour switches
    if (cmd == "setting/set") {
        if (f.get("key").empty()) return fail(ex, "setting/set needs a key");
        srv.state.setSetting(f.get("key"), f.get("value"));
        return ok(ex);
    }
    if (cmd == "settings") {
        Fields s = srv.state.settings();
        return ok(ex, formLine(FieldList(s.begin(), s.end())));
    }

    // Remote management
    if (cmd == "rmc/add") {
        RmcCommand c;
        c.rid = f.get("rid");
        c.clientId = f.get("clientid");
        // The two ids have members of their own, and the other fields travel as the command's
        // content. rmc/list joins them again with the ids in front.
        c.fields = withoutKeys(f, {"rid", "clientid"});
        return ok(ex, srv.state.queueRmc(c));
    }
    if (cmd == "rmc/list") {
        std::vector<std::string> out;
        for (const auto& c : srv.state.rmcQueue()) {
            FieldList l = {{"rid", c.rid}, {"clientid", c.clientId}};
            for (const auto& field : c.fields) l.push_back(field);
            out.push_back(formLine(l));
        }
        return ex.replyText(200, lines(out));
    }
    if (cmd == "rmc/clear") {
        srv.state.clearRmc();
        return ok(ex);
    }
    if (cmd == "rmc/clientstatus") return ok(ex, formLine(srv.state.lastClientStatus()));

    // Faults
    if (cmd == "fault/add") {
        Fault fault;
        std::string error;
        // A fault that cannot be read from the form is refused with the parser's own reason, and
        // nothing is added.
        if (!Fault::fromForm(f, fault, error)) return fail(ex, error);
        srv.faults.add(fault);
        return ok(ex);
    }
    if (cmd == "fault/clear") {
        srv.faults.clear(f.get("path"));
        return ok(ex);
    }
    if (cmd == "faults") {
        std::vector<std::string> out;
        for (const auto& fault : srv.faults.list()) out.push_back(fault.toLine());
        return ex.replyText(200, lines(out));
    }

    // Recorded requests
    if (cmd == "requests") {
        std::string path = f.get("path");
        // Cuts a query off the filter, so "/a?x=1" asks for the requests to "/a". Without "since"
        // the snapshot is taken from 0.
        std::size_t q = path.find('?');
        if (q != std::string::npos) path.erase(q);
        std::vector<std::string> out;
        for (const auto& r : srv.recorder.snapshot(path, static_cast<std::uint64_t>(toInt(f.get("since"), 0))))
            out.push_back(Recorder::toLine(r));
        return ex.replyText(200, lines(out));
    }
    if (cmd == "requests/clear") {
        srv.recorder.clear();
        return ok(ex);
    }

    // Sessions, device requests, locks
    if (cmd == "sessions") {
        std::vector<std::string> out;
        for (const auto& s : srv.state.sessions()) out.push_back(formLine({{"token", s.first}, {"profile", s.second}}));
        return ex.replyText(200, lines(out));
    }
    // Replies with the number expireSessions returns instead of "ok".
    if (cmd == "session/expire") return ok(ex, std::to_string(srv.state.expireSessions(f.get("profile"))));
    if (cmd == "devicerequests") {
        std::vector<std::string> out;
        for (const auto& r : srv.state.deviceRequests()) out.push_back(formLine(r));
        return ex.replyText(200, lines(out));
    }
    if (cmd == "locks") {
        std::vector<std::string> out;
        for (const auto& l : srv.state.locks()) out.push_back(formLine({{"path", l.first}, {"profile", l.second}}));
        return ex.replyText(200, lines(out));
    }
    if (cmd == "lock") {
        std::string norm, holder;
        // The path is brought to its normal form first, so different spellings of one path meet
        // the same lock. When the lock is refused, the reply names the holder.
        if (!FileStore::normalise(f.get("path"), norm)) return fail(ex, "bad path");
        if (!srv.state.lock(norm, f.get("profile"), holder)) return fail(ex, "locked by " + holder);
        return ok(ex);
    }

    // Files
    if (cmd == "file/get") return fileGet(srv, ex, f);
    if (cmd == "file/mkdir") return fileMkdir(srv, ex, f);
    if (cmd == "file/stat") return fileStat(srv, ex, f);

    // True means the command was handled and answered there. Since it is asked last, a share
    // command must not reuse a name matched above.
    if (handleShareControl(srv, ex, cmd, f)) return;

    ex.replyText(404, "error: unknown control command '" + cmd + "'\n");
}

}  // namespace PxServer
