/*
 * Runs the test server program as a child process and steers it over HTTP. The constructor turns
 * options into arguments, waits for the port file and pings; from then on nearly every method
 * sends a command under /__control/ to the "http" listener, through control or controlRequest.
 * Commands and answers share one text format, percent-encoded name=value pairs joined by &, one
 * record a line, which parseForm reads and encodeForm writes. Server state such as profiles,
 * faults and recorded requests lives in the child, so a wrapper holds little more than ports and
 * paths.
 */
#include "support/TestServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/Eventually.h"
#include "support/TlsMaterial.h"

#ifndef PX_BINARY_DIR
#error "PX_BINARY_DIR must name the build folder"
#endif

namespace PxTest {

// ---------------------------------------------------------------- line format

static int hexValue(char c) {
    // Both letter cases are taken; -1 marks a character that is no hex digit, which lets
    // percentDecode keep a malformed escape as it stands.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes byte by byte and never fails. "%4A" gives 4 * 16 + 10 = 74, the letter J, while "%zz" or
// a lone "%" near the end stays in the text unchanged. A plus sign turns into a space only when
// plusAsSpace is set; an encoded "%2B" stays a plus either way, as it leaves through the branch
// above.
std::string percentDecode(const std::string& text, bool plusAsSpace) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text: in "%41" the test at i = 0 is 2 < 3 and passes, in
        // "%4" it is 2 < 2 and the percent sign is kept.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own step passes the percent sign.
                i += 2;
                continue;
            }
        }
        out.push_back(c == '+' && plusAsSpace ? ' ' : c);
    }
    return out;
}

// Splits before it decodes, so an encoded & or = inside a value cannot break a pair apart. Order
// and repeated names are kept, which the repeated "header" fields of a record depend on. A name
// without = gets an empty value: "a=1&&b" gives ("a", "1") and ("b", ""), the empty piece between
// being left out.
FieldList parseForm(const std::string& text) {
    FieldList out;
    std::size_t pos = 0;
    // The bound is inclusive, yet the loop ends: the last piece sets amp to the size, so pos
    // becomes size + 1. Empty text makes one pass and adds nothing.
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string::npos) amp = text.size();
        std::string pair = text.substr(pos, amp - pos);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            if (eq == std::string::npos)
                out.emplace_back(percentDecode(pair, true), "");
            else
                out.emplace_back(percentDecode(pair.substr(0, eq), true), percentDecode(pair.substr(eq + 1), true));
        }
        pos = amp + 1;
    }
    return out;
}

FieldList parseLine(const std::string& line) { return parseForm(line); }

// Encodes each byte outside letters, digits and - _ . ~ as a percent sign and two hex digits. A
// space becomes %20 and not a plus sign, and & = and line breaks are encoded too, so that any
// value survives the split in parseForm.
static std::string encodeAll(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte above 127 gives a valid index into the digits: 0xE9 has the halves
    // 14 and 9 and becomes "%E9". A negative char would index outside the table.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

static std::string encodeForm(const FieldList& fields) {
    std::string out;
    for (const auto& f : fields) {
        if (!out.empty()) out.push_back('&');
        out += encodeAll(f.first) + "=" + encodeAll(f.second);
    }
    return out;
}

// Without a question mark find gives npos, and substr then returns the whole path.
static std::string stripQuery(const std::string& path) { return path.substr(0, path.find('?')); }

// ---------------------------------------------------------------- recorded request

static bool sameName(const std::string& a, const std::string& b) {
    // HTTP header names are compared without regard to case. The sizes are checked first because
    // this form of std::equal would read past a shorter second string; the casts keep tolower
    // defined for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    for (const auto& h : headers)
        if (sameName(h.first, name)) return true;
    return false;
}

// Returns the first match when a header was sent more than once. A missing header and an empty one
// both give an empty string; hasHeader tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& h : headers)
        if (sameName(h.first, name)) return h.second;
    return std::string();
}

bool RecordedRequest::hasFormValue(const std::string& name) const {
    for (const auto& f : form())
        if (f.first == name) return true;
    return false;
}

// Form names are compared exactly, case included, unlike header names. The first of several equal
// names wins, and hasFormValue tells a missing one from an empty one.
std::string RecordedRequest::formValue(const std::string& name) const {
    for (const auto& f : form())
        if (f.first == name) return f.second;
    return std::string();
}

// Cuts at the first question mark and leaves the rest encoded: "/a?b=1?c" gives "b=1?c". Decoding
// happens in queryValue, through parseForm.
std::string RecordedRequest::query() const {
    std::size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string RecordedRequest::queryValue(const std::string& name) const {
    for (const auto& f : parseForm(query()))
        if (f.first == name) return f.second;
    return std::string();
}

// Builds a record from one decoded line. Unknown names are passed over and absent ones leave the
// member at its default, so the order of fields does not matter except among headers. The numeric
// fields go through stoull and stoi, which throw when the value does not begin with a number.
static RecordedRequest toRecorded(const FieldList& fields) {
    RecordedRequest r;
    for (const auto& f : fields) {
        const std::string& k = f.first;
        const std::string& v = f.second;
        if (k == "seq") r.seq = std::stoull(v);
        else if (k == "listener") r.listener = v;
        else if (k == "remote") r.remote = v;
        else if (k == "method") r.method = v;
        else if (k == "target") r.target = v;
        else if (k == "path") r.path = v;
        else if (k == "version") r.version = v;
        else if (k == "status") r.status = std::stoi(v);
        else if (k == "fault") r.fault = v;
        else if (k == "clientcert") r.clientCert = v;
        else if (k == "servername") r.serverName = v;
        else if (k == "note") r.note = v;
        else if (k == "bodylength") r.bodyLength = std::stoull(v);
        else if (k == "body") r.body = v;
        else if (k == "header") {
            // Splits at the first ": " and skips both characters, so a value may hold further
            // colons: "Host: a:80" becomes "Host" and "a:80". Without that separator the whole
            // text is the name.
            std::size_t colon = v.find(": ");
            if (colon == std::string::npos)
                r.headers.emplace_back(v, "");
            else
                r.headers.emplace_back(v.substr(0, colon), v.substr(colon + 2));
        }
    }
    return r;
}

RecordedRequest recordedFromLine(const std::string& line) { return toRecorded(parseLine(line)); }

// ---------------------------------------------------------------- faults

ServerFault ServerFault::reply(int status, const std::string& body, const std::string& contentType) {
    // The functions from here to flood fill in a plain description; nothing reaches the server
    // until injectFault sends it. Each sets the kind and the members that go with it and leaves
    // the rest at their defaults, so a caller can still adjust skip, count, method or where on the
    // result.
    ServerFault f;
    f.kind = "reply";
    f.status = status;
    f.body = body;
    f.contentType = contentType;
    return f;
}

ServerFault ServerFault::delay(std::int64_t ms) {
    ServerFault f;
    f.kind = "delay";
    f.ms = ms;
    return f;
}

ServerFault ServerFault::stall() {
    ServerFault f;
    f.kind = "stall";
    return f;
}

ServerFault ServerFault::drop() {
    ServerFault f;
    f.kind = "drop";
    return f;
}

ServerFault ServerFault::dropBody(std::int64_t afterBytes) {
    ServerFault f;
    f.kind = "dropbody";
    f.bytes = afterBytes;
    return f;
}

ServerFault ServerFault::cut(std::int64_t afterBytes) {
    ServerFault f;
    f.kind = "cut";
    f.bytes = afterBytes;
    return f;
}

ServerFault ServerFault::cutClose(std::int64_t afterBytes) {
    // Takes over the byte count from cut and changes the kind alone; cutChunked does the same.
    ServerFault f = cut(afterBytes);
    f.kind = "cutclose";
    return f;
}

ServerFault ServerFault::cutChunked(std::int64_t afterBytes) {
    ServerFault f = cut(afterBytes);
    f.kind = "cutchunked";
    return f;
}

ServerFault ServerFault::trickle(const std::string& body, std::int64_t ms, std::int64_t step) {
    ServerFault f;
    f.kind = "trickle";
    f.body = body;
    f.ms = ms;
    // The step travels in the bytes member, which other kinds use for a cut position or a total
    // size.
    f.bytes = step;
    return f;
}

ServerFault ServerFault::trickleAfter(std::int64_t fast, const std::string& body, std::int64_t ms, std::int64_t step) {
    // Differs from trickle in the fast member and not in the kind. injectFault sends fast when it
    // is above 0, so with 0 this is the same fault as trickle.
    ServerFault f = trickle(body, ms, step);
    f.fast = fast;
    return f;
}

ServerFault ServerFault::trail(const std::string& bytes) {
    ServerFault f;
    f.kind = "trail";
    f.body = bytes;
    return f;
}

ServerFault ServerFault::trailApart(const std::string& bytes) {
    ServerFault f = trail(bytes);
    f.kind = "trailapart";
    return f;
}

ServerFault ServerFault::flood(const std::string& head, const std::string& repeat, std::int64_t bytes, bool gzip) {
    ServerFault f;
    f.kind = "flood";
    // The head goes in body and the text to repeat in a member of its own; bytes carries the size
    // given by the caller.
    f.body = head;
    f.repeat = repeat;
    f.bytes = bytes;
    f.gzip = gzip;
    return f;
}

TestServerOptions TestServerOptions::withTls(const TlsMaterial& tls) {
    TestServerOptions o;
    // A certificate path that is not empty is what makes the TestServer constructor pass its TLS
    // arguments.
    o.certFile = tls.serverCert;
    o.keyFile = tls.serverKey;
    return o;
}

// ---------------------------------------------------------------- process

std::string testServerProgram() { return std::string(PX_BINARY_DIR) + "/testserver/pxtestserver"; }

// Reads one listener a line, as in "http=40123". Lines without = are passed over; a port that does
// not begin with a number makes stoi throw.
static std::map<std::string, int> readPortFile(const std::string& file) {
    std::map<std::string, int> ports;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        ports[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    return ports;
}

// Starts the program and returns once its port file exists, shared by TestServer and TestProxy.
// The file is read a single time, so it must be complete when it appears under its name, and its
// path must not exist before the launch or it would pass for the new server's. On failure this
// throws and leaves ports untouched.
std::unique_ptr<Poco::ProcessHandle> launchWithPortFile(const std::vector<std::string>& args,
                                                        const std::string& portFile,
                                                        std::map<std::string, int>& ports) {
    std::vector<std::string> all = args;
    all.push_back("--port-file");
    all.push_back(portFile);
    all.push_back("--quiet");
    auto handle = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(testServerProgram(), all));
    struct ::stat st {};
    int status = 0;
    bool exited = false;
    const bool announced = eventually(
        [&] {
            // The file is looked for before the process, so exited stays false once the ports are
            // announced. With WNOHANG waitpid returns 0 while the child runs; its pid means the
            // child has ended and has just been reaped, which ends the wait early instead of
            // letting it run to the bound.
            if (::stat(portFile.c_str(), &st) == 0) return true;
            exited = ::waitpid(handle->id(), &status, WNOHANG) == handle->id();
            return exited;
        },
        HANG_BOUND, std::chrono::milliseconds(2));
    // Checked before announced, which is true here as well because the condition also succeeds on
    // an exit. The number shown is the raw wait status: on Linux an exit code of 1 reads as 256.
    if (exited) throw std::runtime_error("pxtestserver exited at start (status " + std::to_string(status) + ")");
    if (!announced) {
        Poco::Process::kill(*handle);
        throw std::runtime_error("pxtestserver did not announce its ports");
    }
    ports = readPortFile(portFile);
    return handle;
}

// Sends one request on a fresh connection and reads the whole answer. An HTTP error status is
// returned like any other, for the caller to judge; a failed connection or a timeout comes out as
// a Poco exception.
int simpleRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                  const std::string& contentType, std::string& answer) {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    // A POST gets a Content-Length even when its body is empty, so that the server knows where the
    // body ends; a GET without a body gets none.
    if (method == "POST" || !body.empty()) {
        req.setContentLength64(static_cast<Poco::Int64>(body.size()));
        if (!contentType.empty()) req.setContentType(contentType);
    }
    std::ostream& out = session.sendRequest(req);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    Poco::Net::HTTPResponse resp;
    std::istream& in = session.receiveResponse(resp);
    std::ostringstream text;
    Poco::StreamCopier::copyStream(in, text);
    answer = text.str();
    return resp.getStatus();
}

// ---------------------------------------------------------------- server

TestServer::TestServer() : TestServer(TestServerOptions()) {}

// The data root and the port file lie in the server's own temp folder, so servers running side by
// side share neither. Listener ports come from the port file and are not fixed here. The ping
// shows that the control paths answer before a test sends its first command.
TestServer::TestServer(const TestServerOptions& o) : m_dir("pxsrv") {
    m_dataRoot = m_dir.path() + "/data";
    std::vector<std::string> args = {"--root", m_dataRoot};
    // The client CA, the demand for a client certificate and the TLS limit are passed along with a
    // server certificate; without one these options have no effect.
    if (!o.certFile.empty()) {
        args.insert(args.end(), {"--cert", o.certFile, "--key", o.keyFile});
        if (!o.clientCaFile.empty()) args.insert(args.end(), {"--client-ca", o.clientCaFile});
        if (o.requireClientCert) args.push_back("--require-client-cert");
        if (!o.maxTls.empty()) args.insert(args.end(), {"--max-tls", o.maxTls});
    }
    if (o.verbose) args.push_back("--verbose");
    if (o.closeConnections) args.push_back("--close-connections");
    // With 0 or less no argument is passed and the program's own default holds.
    if (o.keepAliveMs > 0) {
        args.push_back("--keepalive-ms");
        args.push_back(std::to_string(o.keepAliveMs));
    }
    m_process = launchWithPortFile(args, m_dir.file("ports"), m_ports);
    std::string answer;
    if (simpleRequest(port("http"), "GET", "/__control/ping", "", "", answer) != 200)
        throw std::runtime_error("pxtestserver does not answer its ping");
}

// wait follows kill so that the process is reaped and can no longer write when m_dir removes its
// files, after this body. Exceptions are swallowed because one leaving a destructor would end the
// test program.
TestServer::~TestServer() {
    if (!m_process) return;
    try {
        Poco::Process::kill(*m_process);
        m_process->wait();
    } catch (...) {
    }
}

int TestServer::pid() const { return m_process ? static_cast<int>(m_process->id()) : -1; }

std::string TestServer::baseUrl(const std::string& listener) const {
    auto it = m_ports.find(listener);
    if (it == m_ports.end()) return std::string();
    std::string scheme = listener.rfind("https", 0) == 0 ? "https" : "http";
    return scheme + "://127.0.0.1:" + std::to_string(it->second);
}

int TestServer::port(const std::string& listener) const {
    auto it = m_ports.find(listener);
    return it == m_ports.end() ? 0 : it->second;
}

// Plain joining, so serverPath must begin with a slash: "/a/b.txt" lies at m_dataRoot +
// "/a/b.txt".
std::string TestServer::localPath(const std::string& serverPath) const { return m_dataRoot + serverPath; }

// The base of the control calls. A caller that passes status gets the code and judges it; with a
// null status anything but 200 throws, with the server's answer in the message. The query must
// already be encoded.
std::string TestServer::controlRequest(const std::string& method, const std::string& command,
                                       const std::string& query, const std::string& body,
                                       const std::string& contentType, int* status) {
    std::string target = "/__control/" + command + (query.empty() ? "" : "?" + query);
    std::string answer;
    int code = simpleRequest(port("http"), method, target, body, contentType, answer);
    if (status) {
        *status = code;
    } else if (code != 200) {
        throw std::runtime_error("control " + command + " failed (" + std::to_string(code) + "): " + answer);
    }
    return answer;
}

// Posts the fields as a form and throws unless the answer is 200. One line break at the end is
// taken off, which suits short answers but would alter file content; that is why readFile calls
// controlRequest directly.
std::string TestServer::control(const std::string& command, const FieldList& fields) {
    std::string answer =
        controlRequest("POST", command, "", encodeForm(fields), "application/x-www-form-urlencoded", nullptr);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// Turns an answer into one Fields a line, with empty lines left out, so an empty answer gives an
// empty list.
std::vector<Fields> TestServer::lines(const std::string& text) {
    std::vector<Fields> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        Fields f;
        for (const auto& p : parseLine(line)) f.emplace(p.first, p.second);
        out.push_back(f);
    }
    return out;
}

void TestServer::reset() { control("reset"); }

void TestServer::addProfile(const std::string& name, const std::string& password, const Fields& extra) {
    FieldList f = {{"name", name}, {"password", password}};
    for (const auto& e : extra) f.push_back(e);
    control("profile/add", f);
}

void TestServer::setProfileField(const std::string& name, const std::string& key, const std::string& value) {
    control("profile/set", {{"name", name}, {"key", key}, {"value", value}});
}

std::vector<Fields> TestServer::profiles() { return lines(control("profiles")); }

void TestServer::setStatus(const std::string& key, const std::string& value) {
    control("status/set", {{"key", key}, {"value", value}});
}

void TestServer::removeStatus(const std::string& key) { control("status/remove", {{"key", key}}); }

Fields TestServer::status(const std::string& sessionProfile) {
    auto l = lines(control("status", {{"profile", sessionProfile}}));
    // No line in the answer gives empty Fields and no exception.
    return l.empty() ? Fields() : l.front();
}

void TestServer::setSetting(const std::string& key, const std::string& value) {
    control("setting/set", {{"key", key}, {"value", value}});
}

int TestServer::expireSessions(const std::string& profile) {
    // The answer begins with a number, which is returned; stoi throws if it does not.
    return std::stoi(control("session/expire", {{"profile", profile}}));
}

std::vector<Fields> TestServer::sessions() { return lines(control("sessions")); }
std::vector<Fields> TestServer::deviceRequests() { return lines(control("devicerequests")); }

// rid and clientid are taken out of extra and sent ahead of the command's own fields. The loop at
// the end leaves these two out, so neither is sent twice.
std::string TestServer::queueRmc(const std::string& commandId, const std::string& message,
                                 const std::string& payload, const Fields& extra) {
    FieldList f;
    auto rid = extra.find("rid");
    if (rid != extra.end()) f.emplace_back("rid", rid->second);
    auto client = extra.find("clientid");
    if (client != extra.end()) f.emplace_back("clientid", client->second);
    f.emplace_back("remote_command_id", commandId);
    f.emplace_back("message", message);
    f.emplace_back("payload", payload);
    for (const auto& e : extra)
        if (e.first != "rid" && e.first != "clientid") f.push_back(e);
    return control("rmc/add", f);
}

std::vector<Fields> TestServer::rmcQueue() { return lines(control("rmc/list")); }
void TestServer::clearRmc() { control("rmc/clear"); }

Fields TestServer::lastClientStatus() {
    auto l = lines(control("rmc/clientstatus"));
    return l.empty() ? Fields() : l.front();
}

// Sends the description member by member. The query is cut off the path, so "/up?x=1" is sent as
// "/up", as in requests and clearFaults. The first nine fields always go along; those below go
// only when set, and without them the server decides.
void TestServer::injectFault(const std::string& path, const ServerFault& fault) {
    FieldList f = {{"path", stripQuery(path)},
                   {"kind", fault.kind},
                   {"status", std::to_string(fault.status)},
                   {"body", fault.body},
                   {"ms", std::to_string(fault.ms)},
                   {"bytes", std::to_string(fault.bytes)},
                   {"skip", std::to_string(fault.skip)},
                   {"count", std::to_string(fault.count)},
                   {"method", fault.method}};
    if (!fault.contentType.empty()) f.emplace_back("contenttype", fault.contentType);
    // One field for each header line, under the same name; the pair list keeps them all, in order.
    for (const auto& h : fault.headers) f.emplace_back("header", h);
    if (!fault.repeat.empty()) f.emplace_back("repeat", fault.repeat);
    if (fault.gzip) f.emplace_back("gzip", "1");
    if (fault.fast > 0) f.emplace_back("fast", std::to_string(fault.fast));
    if (!fault.where.empty()) f.emplace_back("where", fault.where);
    control("fault/add", f);
}

void TestServer::clearFaults(const std::string& path) { control("fault/clear", {{"path", stripQuery(path)}}); }

// Reads the records for a path, its query cut off, and passes since on for the server to apply.
// Records keep the order of the answer, which lastRequest relies on when it takes the last one.
std::vector<RecordedRequest> TestServer::requests(const std::string& path, std::uint64_t since) {
    std::string text = control("requests", {{"path", stripQuery(path)}, {"since", std::to_string(since)}});
    std::vector<RecordedRequest> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(toRecorded(parseLine(line)));
    return out;
}

RecordedRequest TestServer::lastRequest(const std::string& path) {
    auto all = requests(path);
    // Throws instead of returning an empty record, so a test cannot go on to check the fields of a
    // request that was never made.
    if (all.empty()) throw std::runtime_error("no request recorded for '" + path + "'");
    return all.back();
}

std::size_t TestServer::faulted(const std::string& path, const std::string& kind) {
    std::size_t n = 0;
    // Adds 1 for a record whose fault equals kind, so the count covers the requests a fault was
    // recorded on and not the faults injected.
    for (const auto& r : requests(path)) n += r.fault == kind ? 1 : 0;
    return n;
}

void TestServer::clearRequests() { control("requests/clear"); }

// The path and time travel in the query because the body is the file's content, sent as it is. A
// negative mtime is left out of the request, while 0 is sent as a real time.
void TestServer::putFile(const std::string& serverPath, const std::string& content, std::int64_t mtime) {
    FieldList q = {{"path", serverPath}};
    if (mtime >= 0) q.emplace_back("mtime", std::to_string(mtime));
    controlRequest("POST", "file/put", encodeForm(q), content, "application/octet-stream", nullptr);
}

void TestServer::putSparseFile(const std::string& serverPath, std::uint64_t size) {
    // Sends the size as a number with an empty body, so a very large file costs no transfer.
    controlRequest("POST", "file/put", encodeForm({{"path", serverPath}, {"size", std::to_string(size)}}), "",
                   "application/octet-stream", nullptr);
}

void TestServer::makeFolder(const std::string& serverPath) { control("file/mkdir", {{"path", serverPath}}); }

std::string TestServer::readFile(const std::string& serverPath) {
    return controlRequest("GET", "file/get", encodeForm({{"path", serverPath}}), "", "", nullptr);
}

// Asks for the status so that 404 can become nullopt instead of an exception. An empty file gives
// an empty string, and any other code than 200 or 404 still throws.
std::optional<std::string> TestServer::contentIfAny(const std::string& serverPath) {
    int status = 0;
    std::string content = controlRequest("GET", "file/get", encodeForm({{"path", serverPath}}), "", "", &status);
    if (status == 404) return std::nullopt;
    if (status != 200) throw std::runtime_error("control file/get failed (" + std::to_string(status) + ")");
    return content;
}

// Any status but 200 counts as not there, so an error answer from the server also gives false.
bool TestServer::exists(const std::string& serverPath) {
    int status = 0;
    controlRequest("GET", "file/stat", encodeForm({{"path", serverPath}}), "", "", &status);
    return status == 200;
}

std::vector<Fields> TestServer::locks() { return lines(control("locks")); }

void TestServer::lockAs(const std::string& profile, const std::string& serverPath) {
    control("lock", {{"profile", profile}, {"path", serverPath}});
}

// The first line of a control answer ("ok" answers carry a value there).
static std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Returns the first line of the answer. The extra fields follow owner and path in the same form;
// addGroup and addFavoriteList take their result the same way.
std::string TestServer::addShare(const std::string& owner, const std::string& serverPath, const Fields& extra) {
    FieldList f = {{"owner", owner}, {"path", serverPath}};
    for (const auto& e : extra) f.push_back(e);
    return firstLine(control("share/add", f));
}

std::vector<Fields> TestServer::shares() { return lines(control("shares")); }

std::string TestServer::addGroup(const std::string& name, const std::string& commaMembers) {
    return firstLine(control("group/add", {{"name", name}, {"members", commaMembers}}));
}

std::string TestServer::addFavoriteList(const std::string& profile, const std::string& type,
                                        const std::string& name) {
    return firstLine(control("favorites/add", {{"profile", profile}, {"type", type}, {"name", name}}));
}

// listId goes out as the "id" field; addFavoriteList returns the value meant for it, so the list
// has to be made first.
void TestServer::addFavorite(const std::string& listId, const std::string& serverPath) {
    control("favorites/entry", {{"id", listId}, {"path", serverPath}});
}

}  // namespace PxTest
