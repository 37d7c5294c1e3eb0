// The launcher of the project's test server (testserver/pxtestserver) and the
// typed client of its control interface. Each object starts its own server
// process on free loopback ports, waits until it answers and kills it when
// destroyed; its data root is a fresh temp folder.
//
//   PxTest::TestServer server;                       // plain HTTP only
//   server.addProfile("alice", "secret");
//   server.setStatus("apilevel", "1");
//   std::string rid = server.queueRmc("10000", "hello");
//   server.injectFault(Quovan::QUOVAN_LOGINGUEST_COMMAND, PxTest::ServerFault::stall());
//   ... point the client at server.url() ...
//   auto reqs = server.requests(Quovan::QUOVAN_LOGINGUEST_COMMAND);
//   EXPECT_EQ(reqs.at(0).formValue("userid"), "alice");
//
//   PxTest::TlsMaterial tls;
//   PxTest::TestServer secure(PxTest::TestServerOptions::withTls(tls));
//   secure.httpsUrl();  // "https://127.0.0.1:PORT"
//
// Paths given to the control methods may be command constants with a query
// ("/core/getsystemstatus?nousage=0"): the query is dropped.
// Control failures throw std::runtime_error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/TempEnv.h"

namespace Poco {
class ProcessHandle;
}

namespace PxTest {

class TlsMaterial;

using Fields = std::map<std::string, std::string>;
using FieldList = std::vector<std::pair<std::string, std::string>>;

// Decodes one line of the control interface's line format.
FieldList parseLine(const std::string& line);
// Decodes a standard form body or query ("+" as blank).
FieldList parseForm(const std::string& text);
std::string percentDecode(const std::string& text, bool plusAsSpace);

struct RecordedRequest {
    std::uint64_t seq = 0;
    std::string listener;  // "http", "https", "http2", "https2", "proxy"
    std::string remote;    // the client's address and port: one per connection
    std::string method, target, path, version;
    FieldList headers;     // arrival order
    std::string body;      // first 64 KiB of the body
    std::uint64_t bodyLength = 0;
    int status = 0;        // status of the reply (0: none sent)
    std::string fault;     // injected fault applied to it
    std::string clientCert;
    std::string serverName;  // the TLS server name indication ("": none)
    std::string note;

    bool hasHeader(const std::string& name) const;           // case-insensitive
    std::string header(const std::string& name) const;       // first value or ""
    FieldList form() const { return parseForm(body); }
    bool hasFormValue(const std::string& name) const;
    std::string formValue(const std::string& name) const;    // decoded, first
    std::string query() const;                               // raw query text
    std::string queryValue(const std::string& name) const;   // decoded, first
};

struct ServerFault {
    std::string kind;
    int status = 200;
    std::string body;
    std::string contentType;        // empty: text/html
    std::vector<std::string> headers;
    std::int64_t ms = 0;
    std::int64_t bytes = -1;
    std::int64_t skip = 0;          // let this many matching requests pass first
    std::int64_t count = -1;        // apply this many times (-1: until cleared)
    std::string method;             // empty: any
    std::string repeat;             // flood: the repeated text (empty: "x")
    bool gzip = false;              // flood: gzip-compressed body
    std::int64_t fast = 0;          // trickle: bytes of the reply sent at once first
    std::string where;              // "NAME=VALUE": only requests with that query or form field

    static ServerFault reply(int status, const std::string& body, const std::string& contentType = "");
    static ServerFault httpStatus(int code) { return reply(code, ""); }
    static ServerFault nonXml(const std::string& body = "<html><body>Gateway error</body></html>") {
        return reply(200, body);
    }
    static ServerFault delay(std::int64_t ms);
    static ServerFault stall();
    static ServerFault drop();
    static ServerFault dropBody(std::int64_t afterBytes = -1);
    static ServerFault cut(std::int64_t afterBytes = -1);
    // Cut replies that announce no length: ended by closing, or chunked.
    static ServerFault cutClose(std::int64_t afterBytes = -1);
    static ServerFault cutChunked(std::int64_t afterBytes = -1);
    // The whole reply (head included) `step` bytes every `ms` milliseconds
    // (0: at once, framed as the headers say).
    static ServerFault trickle(const std::string& body, std::int64_t ms = 200, std::int64_t step = 1);
    // The first `fast` bytes of the reply at once, then `step` bytes every `ms`.
    static ServerFault trickleAfter(std::int64_t fast, const std::string& body, std::int64_t ms, std::int64_t step = 1);
    // The real reply, then `bytes` unasked right behind it on the same
    // connection, which stays open.
    static ServerFault trail(const std::string& bytes);
    // The real reply, then `bytes` in a write of its own once the reply left;
    // the request's record notes "trail sent" once they are written and the
    // client's side acknowledged them.
    static ServerFault trailApart(const std::string& bytes);
    // A chunked body: `head`, then `repeat` for `bytes` bytes (-1: endless).
    static ServerFault flood(const std::string& head, const std::string& repeat, std::int64_t bytes, bool gzip);
    ServerFault& times(std::int64_t n) { count = n; return *this; }
    ServerFault& after(std::int64_t n) { skip = n; return *this; }
    ServerFault& header(const std::string& line) { headers.push_back(line); return *this; }
    // Only requests whose query or form body holds `name` = `value`.
    ServerFault& onlyWhere(const std::string& name, const std::string& value) { where = name + "=" + value; return *this; }
};

struct TestServerOptions {
    std::string certFile, keyFile;  // both set: HTTPS listeners too
    std::string clientCaFile;       // ask clients for a certificate of this CA
    bool requireClientCert = false; // ... and refuse clients without one
    std::string maxTls;             // "1.0" or "1.1": an outdated server that speaks nothing newer
    bool verbose = false;           // server logs requests to stderr
    bool closeConnections = false;  // no keep-alive: every reply closes its connection
    int keepAliveMs = 0;            // > 0: idle kept connections close after this long
    static TestServerOptions withTls(const TlsMaterial& tls);
};

class TestServer {
public:
    TestServer();
    explicit TestServer(const TestServerOptions& options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Base addresses, "http://127.0.0.1:PORT"; empty when that listener is absent.
    std::string url() const { return baseUrl("http"); }
    std::string httpsUrl() const { return baseUrl("https"); }
    // The second address of the same server (another origin).
    std::string url2() const { return baseUrl("http2"); }
    std::string httpsUrl2() const { return baseUrl("https2"); }
    std::string baseUrl(const std::string& listener) const;
    int port(const std::string& listener = "http") const;
    const std::string& dataRoot() const { return m_dataRoot; }
    // The local folder behind a server path ("/alice/docs" -> <root>/alice/docs).
    std::string localPath(const std::string& serverPath) const;
    // The server program's process id: stopped with SIGSTOP, the server
    // still takes connections (the system does) and never answers.
    int pid() const;

    // --- state ---
    void reset();
    void addProfile(const std::string& name, const std::string& password, const Fields& extra = {});
    void setProfileField(const std::string& name, const std::string& key, const std::string& value);
    std::vector<Fields> profiles();
    void setStatus(const std::string& key, const std::string& value);
    void removeStatus(const std::string& key);
    Fields status(const std::string& sessionProfile = "");
    void setSetting(const std::string& key, const std::string& value);
    int expireSessions(const std::string& profile = "");
    std::vector<Fields> sessions();
    std::vector<Fields> deviceRequests();

    // --- remote management ---
    // Queues a command; returns its rid. `extra` may carry "rid" or "clientid".
    std::string queueRmc(const std::string& commandId, const std::string& message = "",
                         const std::string& payload = "", const Fields& extra = {});
    std::vector<Fields> rmcQueue();
    void clearRmc();
    Fields lastClientStatus();

    // --- faults ---
    void injectFault(const std::string& path, const ServerFault& fault);
    void clearFaults(const std::string& path = "");

    // --- recorder ---
    std::vector<RecordedRequest> requests(const std::string& path = "", std::uint64_t since = 0);
    // The newest request of a path; throws when there is none.
    RecordedRequest lastRequest(const std::string& path = "");
    // How many requests of `path` the server applied a fault of `kind` to
    // ("stall", ...): it notes the kind on a request once it applies it.
    std::size_t faulted(const std::string& path, const std::string& kind);
    void clearRequests();

    // --- files (server paths, e.g. "/alice/docs/a.txt") ---
    void putFile(const std::string& serverPath, const std::string& content, std::int64_t mtime = -1);
    // A sparse file of `size` bytes (holes read as zero bytes).
    void putSparseFile(const std::string& serverPath, std::uint64_t size);
    void makeFolder(const std::string& serverPath);
    std::string readFile(const std::string& serverPath);
    // The content of the file, none when the server has no file there: a
    // change that lands moves what stood at its name aside for a moment, so
    // a wait for a server file's content asks this, not readFile.
    std::optional<std::string> contentIfAny(const std::string& serverPath);
    // Whether the server's file there holds `content` (false: other bytes, or no file).
    bool holds(const std::string& serverPath, const std::string& content) { return contentIfAny(serverPath) == content; }
    bool exists(const std::string& serverPath);
    std::vector<Fields> locks();
    void lockAs(const std::string& profile, const std::string& serverPath);

    // --- sharing state ---
    // Adds a share of `serverPath` owned by `owner`; returns its id.
    std::string addShare(const std::string& owner, const std::string& serverPath, const Fields& extra = {});
    // One Fields per share: id, path, owner, name, password, the four public
    // switches, users and groups ("member:FLAGS" joined by ",").
    std::vector<Fields> shares();
    // Adds a directory group; returns its id.
    std::string addGroup(const std::string& name, const std::string& commaMembers = "");
    // Adds a favourite list of `profile`; returns its id.
    std::string addFavoriteList(const std::string& profile, const std::string& type, const std::string& name);
    void addFavorite(const std::string& listId, const std::string& serverPath);

    // Raw control call: POST of a form, answer body on 200, throws otherwise.
    std::string control(const std::string& command, const FieldList& fields = {});

private:
    std::string controlRequest(const std::string& method, const std::string& command, const std::string& query,
                               const std::string& body, const std::string& contentType, int* status);
    std::vector<Fields> lines(const std::string& text);

    TempDir m_dir;
    std::string m_dataRoot;
    std::unique_ptr<Poco::ProcessHandle> m_process;
    std::map<std::string, int> m_ports;
};

// Path of the server program (built next to the tests).
std::string testServerProgram();
// Starts `program args... --port-file F` and waits until F appears; returns the
// handle and the ports. Throws with the program's stderr tail on failure.
std::unique_ptr<Poco::ProcessHandle> launchWithPortFile(const std::vector<std::string>& args,
                                                        const std::string& portFile,
                                                        std::map<std::string, int>& ports);
// Decodes one line of a "requests" answer.
RecordedRequest recordedFromLine(const std::string& line);
// Sends one HTTP request to 127.0.0.1:port; returns the status and fills `body`.
int simpleRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                  const std::string& contentType, std::string& answer);

}  // namespace PxTest
