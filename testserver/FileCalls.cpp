/*
 * Answers the file calls: listings, file details, downloads with ranges and redirects, uploads
 * whole or in chunks, locks, and the commands that delete, rename, copy and create. handleFileCall
 * picks one handler by request path, and the handler answers through the Exchange. Apart from the
 * token download, handlers check method and session first, and they settle path and access before
 * they send or change a file. Settings, locks and download tokens are kept in srv.state, while the
 * chunks of an unfinished upload wait in a file under srv.stagingRoot for the next call.
 */
#include "testserver/FileCalls.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/DeflatingStream.h>
#include <Poco/DigestEngine.h>
#include <Poco/File.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/SHA1Engine.h>
#include <Poco/Timestamp.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "connector/Constants.h"
#include "testserver/FileStore.h"

namespace PxServer {

namespace {

// Command constants may carry a query but ex.path() never does, so only the part before '?' is
// compared. Without a '?' find gives npos and the whole constant is kept.
std::string routeOf(const std::string& command) { return command.substr(0, command.find('?')); }

// True means the 405 has been sent and the caller must just return. The body is read off first so
// that it is not left unread behind the reply.
bool wrongMethod(Exchange& ex, const char* want) {
    if (ex.method() == want) return false;
    ex.drainBody();
    ex.replyXml(commandXml("0", std::string("Method not allowed, use ") + want), 405);
    return true;
}

// Reads the call's form (POST body) after the session check.
bool sessionAndForm(Server& srv, Exchange& ex, const char* method, std::string& profile, Form& form) {
    // Callers return without answering when this is false, so each step that fails must have
    // answered by itself.
    if (wrongMethod(ex, method)) return false;
    if (!requireSession(srv, ex, profile)) return false;
    // A GET keeps the query as its form; a POST hands the form on to readFormBody, which reads the
    // body into it.
    form = ex.query();
    if (std::string(method) == "POST" && !ex.readFormBody(form)) return false;
    return true;
}

// Normalises a server path and checks access; answers the refusal itself
// (as a command record with the given HTTP status) when it fails.
bool resolvePath(Exchange& ex, const std::string& profile, const std::string& path, std::string& norm,
                 int refusalStatus = 200) {
    // refusalStatus works as a switch: 200 sends refusals with HTTP 200, any other value gives 400
    // for a bad path and 403 for a denied one.
    if (!FileStore::normalise(path, norm)) {
        ex.replyXml(commandXml("0", "Invalid path"), refusalStatus == 200 ? 200 : 400);
        return false;
    }
    // Checked on the normalised path, because that is the one callers go on to use.
    if (!FileStore::mayAccess(profile, norm)) {
        ex.replyXml(commandXml("0", "Access denied"), refusalStatus == 200 ? 200 : 403);
        return false;
    }
    return true;
}

// Takes what follows the last dot: "a.tar.gz" gives "gz". A leading dot does not count, so
// ".profile" has no extension, and a name ending in a dot gives an empty one.
std::string extensionOf(const std::string& name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
}

FieldList entryFields(const EntryInfo& e) {
    std::string dir = FileStore::parentOf(e.serverPath);
    // dirpath ends in a slash; the root is one already and must not become "//".
    return {
        {"path", e.serverPath},
        {"dirpath", dir == "/" ? dir : dir + "/"},
        {"name", e.name},
        {"ext", e.isDir ? std::string() : extensionOf(e.name)},
        {"fullsize", std::to_string(e.size)},
        {"modified", Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(e.mtime),
                                                     Poco::DateTimeFormat::SORTABLE_FORMAT)},
        {"modifiedepoch", std::to_string(e.mtime)},
        {"type", e.isDir ? Quovan::DIR_TYPE_VALUE : std::string("file")},
        {"canupload", "1"},
        {"canrename", "1"},
    };
}

// Values are escaped but element names are written as given, so field names must be valid XML
// names. Empty `meta` leaves the meta element out, and no entries still make a complete document,
// which getFileInfo sends with its 404.
std::string entriesXml(const std::vector<EntryInfo>& entries, const FieldList& meta) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<entries>";
    if (!meta.empty()) {
        out += "<meta>";
        for (const auto& f : meta) out += "<" + f.first + ">" + xmlEscape(f.second) + "</" + f.first + ">";
        out += "</meta>";
    }
    for (const auto& e : entries) {
        out += "<entry>";
        for (const auto& f : entryFields(e)) out += "<" + f.first + ">" + xmlEscape(f.second) + "</" + f.first + ">";
        out += "</entry>";
    }
    out += "</entries>\n";
    return out;
}

// The listing of the empty path: the signed-in profile's top folders, named
// as a client shows them ("My Files", the network-share folder's name from
// the status document, "Shared with me"), each with its server path.
std::optional<std::vector<EntryInfo>> topFolders(Server& srv, const std::string& profile) {
    // Stays in use when the status has no such field or an empty one.
    std::string network = "Network Shares";
    for (const auto& field : srv.state.status(profile))
        if (field.first == "networkfoldername" && !field.second.empty()) network = field.second;
    FileStore store(srv.dataRoot);
    std::vector<EntryInfo> out;
    for (const auto& top : FieldList{{"My Files", "/" + profile}, {network, "/EXTERNAL"}, {"Shared with me", "/SHARED"}}) {
        auto info = store.stat(top.second);
        // A top folder that does not exist on disk is left out rather than failing the listing.
        if (!info || !info->isDir) continue;
        // Only the shown name changes; serverPath stays, so the client can go on with the real
        // path.
        info->name = top.first;
        out.push_back(*info);
    }
    // The optional is always filled here; it lets getFileList choose between this and store.list
    // in one expression.
    return out;
}

void getFileList(Server& srv, Exchange& ex) {
    std::string profile, norm;
    Form f;
    if (!sessionAndForm(srv, ex, "POST", profile, f)) return;
    // The empty path is no folder on disk, so it skips resolvePath; norm then stays empty and so
    // does realpath in the reply.
    const bool root = f.get("path").empty();
    if (!root && !resolvePath(ex, profile, f.get("path"), norm, 403)) return;
    FileStore store(srv.dataRoot);
    auto entries = root ? topFolders(srv, profile) : store.list(norm);
    if (!entries) {
        ex.replyXml(commandXml("0", "Folder not found"), 404);
        return;
    }
    std::vector<EntryInfo> visible;
    // Access is checked again for each entry, and total counts only what is left.
    for (const auto& e : *entries)
        if (FileStore::mayAccess(profile, e.serverPath)) visible.push_back(e);
    std::string xml = entriesXml(visible, {{"total", std::to_string(visible.size())}, {"realpath", norm}});
    bool gzip = ex.header("Accept-Encoding").find("gzip") != std::string::npos && srv.state.setting("nogzip") != "1";
    if (!gzip) {
        ex.replyXml(xml);
        return;
    }
    std::ostringstream packed;
    {
        Poco::DeflatingOutputStream z(packed, Poco::DeflatingStreamBuf::STREAM_GZIP);
        z << xml;
        // Writes the last block and the gzip trailer, so packed.str() must not be read before
        // this.
        z.close();
    }
    ex.reply(200, "text/xml; charset=utf-8", packed.str(), {{"Content-Encoding", "gzip"}});
}

void getFileInfo(Server& srv, Exchange& ex) {
    std::string profile, norm;
    Form f;
    if (!sessionAndForm(srv, ex, "GET", profile, f)) return;
    if (!resolvePath(ex, profile, f.get("file"), norm, 403)) return;
    auto e = FileStore(srv.dataRoot).stat(norm);
    if (!e) {
        // A missing file gets an empty entries document with 404, not a command record.
        ex.replyXml(entriesXml({}, {}), 404);
        return;
    }
    ex.replyXml(entriesXml({*e}, {}));
}

// Answers a download of a local file, honouring a Range header.
void serveFile(Server& srv, Exchange& ex, const std::string& local) {
    struct ::stat st {};
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ex.replyText(404, "File not found\n");
        return;
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::string range = ex.header("Range");
    // A missing range, one in another unit, several ranges at once or the ignorerange setting lead
    // to the whole file with 200.
    if (range.empty() || srv.state.setting("ignorerange") == "1" || range.rfind("bytes=", 0) != 0 ||
        range.find(',') != std::string::npos) {
        ex.replyFile(200, local, 0, size, {{"Accept-Ranges", "bytes"}});
        return;
    }
    std::string byteRange = range.substr(6);
    std::size_t dash = byteRange.find('-');
    // In a and b, -1 stands for a side left out and -2 for one that cannot be read. "bytes=500-"
    // gives a=500, b=-1; "bytes=-200" gives a=-1, b=200.
    std::int64_t a = dash == std::string::npos ? -2 : (dash == 0 ? -1 : toInt(byteRange.substr(0, dash), -2));
    std::int64_t b = dash == std::string::npos ? -2 : (dash + 1 == byteRange.size() ? -1 : toInt(byteRange.substr(dash + 1), -2));
    // Both ends are inclusive. For a file of 1000 bytes, "0-99" gives 0 to 99, "500-" gives 500 to
    // 999 and "-200" gives 800 to 999.
    std::int64_t start, end;
    if (a == -2 || b == -2 || (a == -1 && b == -1)) {
        // A start behind the end is the mark for "no such range", so that a single test below
        // answers 416 for all these cases.
        start = 1, end = 0;  // malformed: unsatisfiable
    } else if (a == -1) {  // the last b bytes
        start = static_cast<std::int64_t>(size) - b;
        // Asking for more than there is gives the whole file: the last 5000 of 1000 bytes start at
        // 0.
        if (start < 0) start = 0;
        end = static_cast<std::int64_t>(size) - 1;
        // The last 0 bytes are no range at all, so this is marked unsatisfiable too.
        if (b == 0) start = 1, end = 0;
    } else {
        start = a;
        // An end beyond the file is pulled back to its last byte: "900-2000" of 1000 bytes becomes
        // 900 to 999.
        end = b == -1 ? static_cast<std::int64_t>(size) - 1 : std::min<std::int64_t>(b, static_cast<std::int64_t>(size) - 1);
    }
    // An empty file always ends up here, as its end is -1.
    if (start > end || start >= static_cast<std::int64_t>(size)) {
        ex.drainBody();
        // The "*" form names no range but tells the client the real size.
        ex.reply(416, "text/plain; charset=utf-8", "Range not satisfiable\n",
                 {{"Content-Range", "bytes */" + std::to_string(size)}});
        return;
    }
    // The +1 is for the inclusive end: 800 to 999 is 200 bytes.
    ex.replyFile(206, local, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end - start + 1),
                 {{"Accept-Ranges", "bytes"},
                  {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                        std::to_string(size)}});
}

void downloadFile(Server& srv, Exchange& ex) {
    std::string profile, norm;
    Form f;
    if (!sessionAndForm(srv, ex, "GET", profile, f)) return;
    if (!FileStore::normalise(f.get("filepath"), norm)) {
        ex.replyText(400, "Invalid path\n");
        return;
    }
    FileStore store(srv.dataRoot);
    auto e = store.stat(norm);
    // `filepath` may name the file itself, or its folder with the name in `filename`. A folder
    // without a valid name stays a folder and gets the 404 below.
    if (e && e->isDir && FileStore::validName(f.get("filename"))) {
        norm = FileStore::join(norm, f.get("filename"));
        e = store.stat(norm);
    }
    // Comes after the join so that it judges the path that will be served.
    if (!FileStore::mayAccess(profile, norm)) {
        ex.replyText(403, "Access denied\n");
        return;
    }
    if (!e || e->isDir) {
        ex.replyText(404, "File not found\n");
        return;
    }
    std::string mode = srv.state.setting("downloadredirect");
    // Needs both sides: the setting must name a mode and the client must ask with redirect=1.
    if (!mode.empty() && mode != "none" && f.get("redirect") == "1") {
        std::string token = srv.state.openDownloadToken({profile, norm});
        // Picks the origin the client is sent to: its own listener, the second one of the same
        // scheme, or a second one of a fixed scheme. Any mode not named below leaves it empty,
        // which makes the Location a bare "/dl/" path.
        std::string base;
        if (mode == "same" || mode == "loop") base = srv.baseUrl(ex.listener());
        else if (mode == "second") base = srv.baseUrl(ex.scheme() == "https" ? "https2" : "http2");
        else if (mode == "secondhttp") base = srv.baseUrl("http2");
        else if (mode == "secondhttps") base = srv.baseUrl("https2");
        // "relative": no base at all
        ex.reply(302, "text/html; charset=utf-8", "<html><body>Moved</body></html>\n",
                 {{"Location", base + "/dl/" + token}});
        return;
    }
    serveFile(srv, ex, store.localPath(norm));
}

// The redirected address of a download: the token alone authorises it, no
// session cookie is needed (a client must not send one to another origin).
void redirectedDownload(Server& srv, Exchange& ex) {
    ex.drainBody();
    // Drops the leading "/dl/". handleFileCall has checked that prefix, so the path has at least
    // these 4 characters.
    auto t = srv.state.downloadToken(ex.path().substr(4));
    if (!t) {
        ex.replyText(404, "Unknown download\n");
        return;
    }
    // Points the client back at the same address again and again, so only the client can end it.
    // The setting is read at each request, not when the token was made.
    if (srv.state.setting("downloadredirect") == "loop") {
        ex.reply(302, "text/html; charset=utf-8", "<html><body>Moved</body></html>\n",
                 {{"Location", srv.baseUrl(ex.listener()) + ex.path()}});
        return;
    }
    // No access check here: downloadFile made it before it opened the token for this path.
    serveFile(srv, ex, FileStore(srv.dataRoot).localPath(t->serverPath));
}

// The file name of the upload part: the client escapes '"', CR and LF.
std::string partFileName(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Needs both characters after the '%', so a '%' near the end is copied as it stands. Only
        // three codes are turned back: "a%22b" becomes a"b, while "100%25" stays unchanged.
        if (raw[i] == '%' && i + 2 < raw.size()) {
            std::string code = raw.substr(i + 1, 2);
            for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (code == "22") { out.push_back('"'); i += 2; continue; }
            if (code == "0D") { out.push_back('\r'); i += 2; continue; }
            if (code == "0A") { out.push_back('\n'); i += 2; continue; }
        }
        out.push_back(raw[i]);
    }
    return out;
}

// One staging file per session and target: two clients of one profile
// sending chunks of the same name at once never write into each other's.
std::string stagingFile(Server& srv, const std::string& profile, const std::string& session,
                        const std::string& target) {
    // The same three parts give the same name on every call, which is how a later chunk finds the
    // earlier ones. The digest also makes any target path a plain file name of fixed length.
    Poco::SHA1Engine sha;
    sha.update(profile + "\n" + session + "\n" + target);
    return srv.stagingRoot + "/" + Poco::DigestEngine::digestToHex(sha.digest());
}

bool moveInto(const std::string& from, const std::string& to) {
    // Within one file system this replaces the target in one step. The copy below covers the case
    // where staging and data lie on different ones, which rename cannot cross.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    try {
        Poco::File(from).copyTo(to);
        Poco::File(from).remove();
        return true;
    } catch (...) {
        return false;
    }
}

// Puts `from` in place at `to` only when nothing stands there: the name is
// claimed in one step (a link), so of two uploads that both found the name
// free, one gets it and the other is refused. False with `taken` set when
// the name was taken.
bool claimInto(const std::string& from, const std::string& to, bool& taken) {
    taken = false;
    // Unlike rename, link fails when the target exists. On success both names stand for the same
    // file, and removing the staging name completes the move.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno == EEXIST) {
        taken = true;
        return false;
    }
    // EXDEV means the two paths lie on different file systems, where no link can be made. Other
    // errors are real failures, reported with `taken` still false.
    if (errno != EXDEV) return false;
    // O_EXCL lets just one caller create the name. The empty file only holds the place and is then
    // filled by the copy; if that fails it is removed, or the name would look taken from then on.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        taken = errno == EEXIST;
        return false;
    }
    ::close(fd);
    try {
        Poco::File(from).copyTo(to);
        Poco::File(from).remove();
        return true;
    } catch (...) {
        ::unlink(to.c_str());
        return false;
    }
}

void setModified(const std::string& local, const std::string& date) {
    Poco::DateTime dt;
    int tzd = 0;
    // A date that does not parse leaves the file's times alone. One that does is taken as UTC, as
    // entryFields writes it.
    if (!Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::SORTABLE_FORMAT, date, dt, tzd)) return;
    struct timeval tv[2] = {};
    // Sets access and modification time alike, in whole seconds.
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(dt.timestamp().epochTime());
    ::utimes(local.c_str(), tv);
}

// Writes the part stream into `file` at `offset`; returns bytes written or -1.
std::int64_t writeAt(std::istream& in, const std::string& file, std::uint64_t offset, bool truncateFirst) {
    std::fstream out;
    if (truncateFirst) {
        // Creates the file, or empties the one left from an earlier try.
        out.open(file, std::ios::out | std::ios::binary | std::ios::trunc);
    } else {
        // Opening for `out` alone would empty the file and lose the earlier chunks. With `in` as
        // well the content stays, but a missing file is not created and the open fails.
        out.open(file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(offset));
    }
    if (!out) return -1;
    std::vector<char> buf(256 * 1024);
    std::int64_t written = 0;
    while (in.good()) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and sets eof; gcount still tells how many bytes it
        // brought, and they are written before the loop ends.
        std::streamsize n = in.gcount();
        if (n <= 0) break;
        out.write(buf.data(), n);
        if (!out) return -1;
        written += n;
    }
    out.close();
    // The end of the part sets eof and fail, which is normal; only bad means that reading broke.
    if (in.bad()) return -1;
    return written;
}

void upload(Server& srv, Exchange& ex) {
    std::string profile;
    if (wrongMethod(ex, "POST")) return;
    if (!requireSession(srv, ex, profile)) return;
    // The parameters are in the query, because the body carries the file and is read only once the
    // folder is known to be usable.
    const Form& q = ex.query();
    auto refuse = [&](int status, const std::string& text) {
        // Closing a connection with unread data can reset it, and a client still sending might
        // then lose the answer.
        ex.drainBody();
        ex.replyText(status, text + "\n");
    };
    std::string folder;
    if (!FileStore::normalise(q.get("path"), folder)) return refuse(400, "Invalid path");
    if (!FileStore::mayAccess(profile, folder)) return refuse(403, "Access denied");
    FileStore store(srv.dataRoot);
    auto dir = store.stat(folder);
    if (!dir || !dir->isDir) return refuse(404, "Folder not found");

    std::string type = ex.header("Content-Type");
    std::string mediaType;
    Poco::Net::NameValueCollection params;
    Poco::Net::MessageHeader::splitParameters(type, mediaType, params);
    std::string boundary = params.get("boundary", "");
    if (mediaType != "multipart/form-data" || boundary.empty()) return refuse(400, "Expected multipart form data");

    // The mere presence of `offset` makes this a chunked upload. Without it the body is the whole
    // file, starts at 0 and is complete at once.
    bool chunked = q.has("offset");
    std::int64_t offset = chunked ? toInt(q.get("offset"), -1) : 0;
    if (offset < 0) return refuse(400, "Invalid offset");
    bool complete = !chunked || q.get("complete") == "1";

    try {
        Poco::Net::MultipartReader reader(ex.body(), boundary);
        while (reader.hasNextPart()) {
            Poco::Net::MessageHeader partHeader;
            reader.nextPart(partHeader);
            std::string disposition;
            Poco::Net::NameValueCollection dparams;
            Poco::Net::MessageHeader::splitParameters(partHeader.get("Content-Disposition", ""), disposition, dparams);
            // Other parts are read to their end, so that the reader can find the next boundary.
            // The first "filedata" part is handled and ends the call.
            if (dparams.get("name", "") != "filedata") {
                std::istream& skip = reader.stream();
                while (skip.good()) skip.ignore(64 * 1024);
                continue;
            }
            std::string name = partFileName(dparams.get("filename", ""));
            if (!FileStore::validName(name)) return refuse(400, "Invalid file name");
            std::string target = FileStore::join(folder, name);
            // The lock can be checked only here, as the file name comes with the part.
            if (auto holder = srv.state.lockedByOther(target, profile))
                return refuse(423, "File is locked by another user: " + *holder);
            // A chunked upload needs a name that the next call can work out again; a whole one
            // needs only a name that nobody else uses.
            std::string staging = chunked ? stagingFile(srv, profile, ex.cookie(State::SESSION_COOKIE), target)
                                          : srv.stagingRoot + "/whole-" + randomToken(8);
            if (chunked && offset > 0) {
                struct ::stat st {};
                std::int64_t have = ::stat(staging.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
                // A chunk may start at or before the end of what is stored, but not behind it, or
                // a hole would be left. With 100 bytes stored, offset 150 is refused and 60 is
                // accepted. The reply tells how many bytes there are, so the client can resume
                // from there.
                if (have < offset)
                    return refuse(409, "Upload offset mismatch: have " + std::to_string(have < 0 ? 0 : have) +
                                           " bytes, got offset " + std::to_string(offset));
            }
            // Offset 0 starts the staging file anew. A later chunk writes over what is there, and
            // the cut further down sets the new end: 300 stored bytes that get 50 more at offset
            // 100 end up as 150.
            std::int64_t written = writeAt(reader.stream(), staging, static_cast<std::uint64_t>(offset), offset == 0);
            // What follows the part, such as the closing boundary, must be read too before
            // bodyRead can be compared with the announced length.
            ex.drainBody();
            // Without an announced length (-1) there is nothing to compare, so this test is passed
            // over.
            if (ex.contentLength() >= 0 && ex.bodyRead() < static_cast<std::uint64_t>(ex.contentLength())) {
                // The body ended early (the client went away): nothing is
                // accepted, and a final chunk is not put in place.
                ex.dropConnection(false);
                return;
            }
            if (written < 0) return refuse(500, "Cannot store the upload");
            // A chunk sent again replaces what followed it.
            if (::truncate(staging.c_str(), static_cast<off_t>(offset + written)) != 0)
                return refuse(500, "Cannot store the upload");
            // Other chunks only get their answer, and the staging file waits for the next one.
            if (complete) {
                std::string local = store.localPath(target);
                // Looked up only now, after the body was received, which may have taken long.
                auto existing = store.stat(target);
                // Holds even with overwrite=1: an upload never replaces a folder.
                if (existing && existing->isDir) return refuse(409, "A folder of that name exists");
                // Without overwrite=1 a name the server has is never replaced,
                // also when another upload takes it while this one runs.
                const bool overwrite = q.get("overwrite") == "1";
                // Catches the common case early; claimInto decides when two uploads want the same
                // name at once.
                if (existing && !overwrite) return refuse(409, "File exists");
                // Set before the move, so that a renamed or linked file appears with its proper
                // time at once.
                setModified(staging, q.get("date"));
                bool taken = false;
                // moveInto never sets `taken`, so a failed overwrite is answered with 500 and only
                // a lost claim with 409.
                if (overwrite ? !moveInto(staging, local) : !claimInto(staging, local, taken))
                    return taken ? refuse(409, "File exists") : refuse(500, "Cannot store the upload");
                // Set again because the copy fallback makes a new file with a time of its own.
                setModified(local, q.get("date"));
            }
            // Lets a test choose the text of a successful answer in place of "OK".
            std::string answer = srv.state.setting("uploadreply");
            ex.replyText(200, answer.empty() ? "OK" : answer);
            return;
        }
    } catch (const Poco::Exception& e) {
        return refuse(400, "Malformed upload: " + e.message());
    }
    // Reached only when the parts ran out without one named "filedata".
    refuse(400, "No file data");
}

void lockCall(Server& srv, Exchange& ex, bool lock) {
    std::string profile, norm;
    Form f;
    if (!sessionAndForm(srv, ex, "POST", profile, f)) return;
    if (!resolvePath(ex, profile, f.get("path"), norm)) return;
    std::string holder;
    // On failure `holder` names the profile that has the lock. The refusal goes out with HTTP 200,
    // so the client must read the result field.
    bool done = lock ? srv.state.lock(norm, profile, holder) : srv.state.unlock(norm, profile, holder);
    if (!done) {
        ex.replyXml(commandXml("0", "File is locked by another user: " + holder));
        return;
    }
    ex.replyXml(commandXml("1", lock ? "File locked" : "File unlocked"));
}

// The explorer commands: every refusal is a "0" record with a reason.
class Explorer {
public:
    Explorer(Server& srv, Exchange& ex) : m_srv(srv), m_ex(ex), m_store(srv.dataRoot) {}

    // Must come first: it fills the profile and form that the other checks use. Each check that
    // returns false has already answered, so handlers chain them with || and return at the first
    // failure, which keeps it to one answer per request.
    bool begin() { return sessionAndForm(m_srv, m_ex, "POST", m_profile, m_form); }
    const Form& form() const { return m_form; }
    void answer(bool ok, const std::string& message) { m_ex.replyXml(commandXml(ok ? "1" : "0", message)); }

    // A path the caller may reach; answers the refusal itself.
    bool path(const std::string& raw, std::string& norm) {
        if (!resolvePath(m_ex, m_profile, raw, norm)) return false;
        // A path with no second slash is a top folder: "/SHARED" is refused, "/SHARED/a" passes.
        if (norm == "/" || norm.find('/', 1) == std::string::npos) {
            // Top folders are the server's own: nobody deletes or renames them.
            answer(false, "Not allowed on a top folder");
            return false;
        }
        return true;
    }
    bool notLocked(const std::string& norm) {
        if (auto holder = m_srv.state.lockedByOther(norm, m_profile)) {
            answer(false, "File is locked by another user: " + *holder);
            return false;
        }
        return true;
    }
    // Lets top folders through, unlike path(), since commands may work on entries inside them.
    bool folder(const std::string& raw, std::string& norm) {
        if (!resolvePath(m_ex, m_profile, raw, norm)) return false;
        auto e = m_store.stat(norm);
        if (!e || !e->isDir) {
            answer(false, "Folder not found");
            return false;
        }
        return true;
    }
    bool name(const std::string& raw) {
        if (FileStore::validName(raw)) return true;
        answer(false, "Invalid name");
        return false;
    }
    std::string local(const std::string& norm) const { return m_store.localPath(norm); }
    std::optional<EntryInfo> stat(const std::string& norm) const { return m_store.stat(norm); }

private:
    Server& m_srv;
    Exchange& m_ex;
    FileStore m_store;
    std::string m_profile;
    Form m_form;
};

void deleteFile(Server& srv, Exchange& ex) {
    Explorer x(srv, ex);
    std::string folder, target;
    if (!x.begin() || !x.folder(x.form().get("path"), folder) || !x.name(x.form().get("name"))) return;
    // The folder was checked above, but the joined path is checked anew, for access, for being a
    // top folder and for a lock.
    if (!x.path(FileStore::join(folder, x.form().get("name")), target) || !x.notLocked(target)) return;
    if (!x.stat(target)) return x.answer(false, "File not found");
    try {
        // The `true` removes a folder together with all its content.
        Poco::File(x.local(target)).remove(true);
    } catch (const Poco::Exception& e) {
        return x.answer(false, "Delete failed: " + e.message());
    }
    x.answer(true, "Deleted");
}

// The shared end of both rename commands. It expects two paths that went through x.path(), and it
// sends the answer in every case.
void renameEntry(Explorer& x, const std::string& from, const std::string& to, bool overwrite) {
    if (!x.notLocked(from) || !x.notLocked(to)) return;
    auto src = x.stat(from);
    if (!src) return x.answer(false, "File not found");
    auto parent = x.stat(FileStore::parentOf(to));
    if (!parent || !parent->isDir) return x.answer(false, "Target folder not found");
    // Must come before the search for the target, which would find the source itself and report
    // that it exists.
    if (from == to) return x.answer(true, "Renamed");
    // The added slash keeps neighbours apart: from "/SHARED/a", the target "/SHARED/a/b" is
    // refused but "/SHARED/ab" is not.
    if (to.rfind(from + "/", 0) == 0) return x.answer(false, "Cannot move a folder into itself");
    auto dst = x.stat(to);
    if (dst && !overwrite) return x.answer(false, "Target exists");
    // Even with overwrite, a file replaces only a file and a folder only a folder.
    if (dst && dst->isDir != src->isDir) return x.answer(false, "Target exists");
    try {
        // rename cannot replace a folder that has content, so the old one is removed first. A file
        // needs no such step, as rename replaces it.
        if (dst && dst->isDir) Poco::File(x.local(to)).remove(true);
    } catch (...) {
        return x.answer(false, "Cannot replace the target");
    }
    if (::rename(x.local(from).c_str(), x.local(to).c_str()) != 0) return x.answer(false, "Rename failed");
    x.answer(true, "Renamed");
}

void renameOrMove(Server& srv, Exchange& ex) {
    Explorer x(srv, ex);
    std::string from, to;
    if (!x.begin() || !x.path(x.form().get("fromname"), from) || !x.path(x.form().get("toname"), to)) return;
    // Takes two full paths, so it can move between folders, and it alone can ask for overwriting.
    renameEntry(x, from, to, x.form().get("overwrite") == "1");
}

void renameFile(Server& srv, Exchange& ex) {
    Explorer x(srv, ex);
    std::string folder, from, to;
    if (!x.begin() || !x.folder(x.form().get("path"), folder)) return;
    if (!x.name(x.form().get("name")) || !x.name(x.form().get("newname"))) return;
    if (!x.path(FileStore::join(folder, x.form().get("name")), from) ||
        !x.path(FileStore::join(folder, x.form().get("newname")), to))
        return;
    // Both names were joined to the same folder, so the entry stays there, and an existing target
    // is always refused.
    renameEntry(x, from, to, false);
}

void copyFile(Server& srv, Exchange& ex) {
    Explorer x(srv, ex);
    std::string folder, from, dest, to;
    if (!x.begin() || !x.folder(x.form().get("path"), folder) || !x.name(x.form().get("name"))) return;
    if (!x.path(FileStore::join(folder, x.form().get("name")), from)) return;
    // `copyto` names a destination folder, or else the full new path.
    std::string rawDest = x.form().get("copyto");
    // Only normalised at first, since a top folder is a fine destination but x.path() would refuse
    // it. The final target goes through x.path() below.
    if (!FileStore::normalise(rawDest, dest)) return x.answer(false, "Invalid path");
    auto d = x.stat(dest);
    // With "a.txt" and an existing folder "/SHARED/docs" the target is "/SHARED/docs/a.txt"; if
    // nothing is there, "/SHARED/docs" itself becomes the new name.
    std::string target = d && d->isDir ? FileStore::join(dest, x.form().get("name")) : dest;
    // Only the target is checked for a lock, as copying leaves the source unchanged.
    if (!x.path(target, to) || !x.notLocked(to)) return;
    auto src = x.stat(from);
    if (!src) return x.answer(false, "File not found");
    // This also refuses copying an entry onto itself.
    if (x.stat(to)) return x.answer(false, "Target exists");
    auto parent = x.stat(FileStore::parentOf(to));
    if (!parent || !parent->isDir) return x.answer(false, "Target folder not found");
    // Such a copy would add to the very tree it is reading.
    if (to.rfind(from + "/", 0) == 0) return x.answer(false, "Cannot copy a folder into itself");
    try {
        Poco::File(x.local(from)).copyTo(x.local(to));
    } catch (const Poco::Exception& e) {
        return x.answer(false, "Copy failed: " + e.message());
    }
    x.answer(true, "Copied");
}

void createFolder(Server& srv, Exchange& ex) {
    Explorer x(srv, ex);
    std::string parent, target;
    if (!x.begin() || !x.folder(x.form().get("path"), parent) || !x.name(x.form().get("name"))) return;
    if (!x.path(FileStore::join(parent, x.form().get("name")), target)) return;
    if (x.stat(target)) return x.answer(false, "Folder already exists");
    // Makes one level only, which is enough because the parent was found above. If the name
    // appeared since the check, mkdir fails and nothing is replaced.
    if (::mkdir(x.local(target).c_str(), 0700) != 0) return x.answer(false, "Cannot create the folder");
    x.answer(true, "Folder created");
}

void fileExists(Server& srv, Exchange& ex) {
    std::string profile, norm;
    Form f;
    if (!sessionAndForm(srv, ex, "POST", profile, f)) return;
    if (!resolvePath(ex, profile, f.get("file"), norm)) return;
    // The answer is in `message`: "1" exists, "0" does not.
    ex.replyXml(commandXml("1", FileStore(srv.dataRoot).stat(norm) ? "1" : "0"));
}

}  // namespace

// True means that a handler took the request, even if it refused it. False means that nothing was
// answered, so the caller still has to reply.
bool handleFileCall(Server& srv, Exchange& ex) {
    const std::string& p = ex.path();
    if (p == routeOf(Quovan::QUOVAN_GETFILELIST_COMMAND)) getFileList(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_FILEINFO_COMMAND)) getFileInfo(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_DOWNLOADFILE_COMMAND)) downloadFile(srv, ex);
    else if (p.rfind("/dl/", 0) == 0) redirectedDownload(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_UPLOADFILE_COMMAND)) upload(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_LOCK_FILE_COMMAND)) lockCall(srv, ex, true);
    else if (p == routeOf(Quovan::QUOVAN_UNLOCK_FILE_COMMAND)) lockCall(srv, ex, false);
    else if (p == routeOf(Quovan::QUOVAN_DELETE_COMMAND)) deleteFile(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_RENAME_COMMAND)) renameOrMove(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_RENAME_FILE_COMMAND)) renameFile(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_COPYFILE_COMMAND)) copyFile(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_CREATEFOLDER_COMMAND)) createFolder(srv, ex);
    else if (p == routeOf(Quovan::QUOVAN_PATHEXISTS_COMMAND)) fileExists(srv, ex);
    else return false;
    return true;
}

}  // namespace PxServer
