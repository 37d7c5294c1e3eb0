// Odd input never ends the server: malformed request lines, absurd lengths,
// broken escapes, a broken multipart body, a broken chunked body, a client
// that vanishes. After each, the server still answers.
#include <gtest/gtest.h>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include "HttpClient.h"
#include "connector/Constants.h"
#include "support/TestServer.h"

using namespace PxTest;

namespace {

// Talks to the test server over bare sockets, which allows malformed requests and several requests
// in one write. sendRaw delivers one input, drains the reply and swallows socket errors, since the
// verdict comes from a well-formed status call made on its own afterwards. repliesOnOneConnection
// instead counts the status lines that come back on a single connection, which tells whether the
// server kept it open between requests.
void sendRaw(int port, const std::string& bytes) {
    try {
        Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
        // Bounds each read: a server that neither answers nor closes raises a time-out after 2 s,
        // which the catch below absorbs.
        s.setReceiveTimeout(Poco::Timespan(2, 0));
        s.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        // Closing the sending side tells the server that no more bytes will follow, so a body
        // shorter than its announced length ends instead of merely being slow.
        s.shutdownSend();
        char buf[4096];
        while (s.receiveBytes(buf, sizeof buf) > 0) {
        }
    } catch (const Poco::Exception&) {
        // The server may reset a connection it refuses; that is fine.
    }
}

}  // namespace

TEST(TestServerRobustness, OddInputNeverEndsTheServer) {
    TestServer server;
    server.addProfile("alice", "pw");
    server.makeFolder("/alice/up");
    HttpCall login;
    login.method = "POST";
    login.url = server.url() + Quovan::QUOVAN_LOGINGUEST_COMMAND;
    login.body = "userid=alice&password=pw";
    // at(0) throws when the sign-in set no cookie, so the test stops here rather than sending the
    // later inputs without a session.
    std::string cookie = "pxsession=" + httpCall(login).cookies.at(0).second;

    // The run of nines exceeds what 64 bits hold (about 1.8e19), and the multipart body announces
    // 30 bytes but carries 21. The last input needs its explicit length of 10, because its fourth
    // byte is zero and would otherwise end the string. Inputs that carry the cookie run as alice,
    // so they are not turned away merely for lacking a session.
    const std::string inputs[] = {
        "",
        "GARBAGE\r\n\r\n",
        "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nX: " + std::string(200000, 'b') + "\r\n\r\n",
        "POST /core/loginguest HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\nuserid=a",
        "POST /core/loginguest HTTP/1.1\r\nContent-Length: -5\r\n\r\nuserid=a",
        "POST /core/loginguest HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nuserid\r\n",
        "GET /core/getsystemstatus?%%%=%zz&&=&a=%4 HTTP/1.1\r\n\r\n",
        std::string("GET /core/downloadfile?filepath=%2Falice%2F%00x HTTP/1.1\r\nCookie: ") + cookie + "\r\n\r\n",
        "POST /upload?appname=x&path=%2Falice%2Fup&offset=0&complete=1 HTTP/1.1\r\nCookie: " + cookie +
            "\r\nContent-Type: multipart/form-data; boundary=zz\r\nContent-Length: 30\r\n\r\n--zz\r\nbroken header\r\n",
        "POST /upload?appname=x&path=%2Falice%2Fup&offset=-3 HTTP/1.1\r\nCookie: " + cookie +
            "\r\nContent-Type: multipart/form-data\r\nContent-Length: 4\r\n\r\nabcd",
        "POST /core/getfilelist HTTP/1.1\r\nCookie: " + cookie +
            "\r\nContent-Length: 21\r\n\r\npath=%2F..%2F..%2Fetc",
        "POST /app/explorer/deletefile HTTP/1.1\r\nCookie: " + cookie +
            "\r\nContent-Length: 22\r\n\r\npath=%2Falice&name=..",
        "GET /__control/nothing HTTP/1.1\r\n\r\n",
        "POST /__control/fault/add HTTP/1.1\r\nContent-Length: 19\r\n\r\npath=x&kind=unknown",
        std::string("\x16\x03\x01\x00\x05hello", 10),  // TLS on the plain port
    };
    for (const auto& in : inputs) {
        sendRaw(server.port("http"), in);
        HttpCall status;
        status.url = server.url() + Quovan::QUOVAN_GETSYSTEMSTATUS_COMMAND;
        // The message is cut to 60 characters because two of the inputs run to 200000.
        EXPECT_EQ(httpCall(status).status, 200) << "after: " << in.substr(0, 60);
    }
    EXPECT_FALSE(server.exists("/alice/up/broken"));
    // The deletefile input names ".." inside /alice; the folder must survive it.
    EXPECT_TRUE(server.exists("/alice"));
}

namespace {

// Sends `requests` back to back on one connection and returns how many
// replies came back before the server closed it.
int repliesOnOneConnection(int port, const std::string& request, int requests) {
    Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    // A connection kept open sends no end of stream, so when fewer replies come than were asked
    // for, this time-out is what ends the reading.
    s.setReceiveTimeout(Poco::Timespan(5, 0));
    std::string all;
    for (int i = 0; i < requests; ++i) all += request;
    s.sendBytes(all.data(), static_cast<int>(all.size()));
    std::string text;
    char buf[4096];
    int n = 0;
    try {
        while ((n = s.receiveBytes(buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            int count = 0;
            for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
                ++count;
            // The last status line can arrive before its body, so the count alone is not enough:
            // the text must also end in the body "pong". Without this break, a connection that
            // stays open would cost the full 5 s each time.
            if (count == requests && text.size() >= 4 && text.compare(text.size() - 4, 4, "pong") == 0) break;
        }
    } catch (const Poco::TimeoutException&) {
    }
    // Counted afresh because the loop also ends on a close or a time-out, and the count inside it
    // is gone by then.
    int count = 0;
    for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) ++count;
    return count;
}

// HTTP/1.1 keeps a connection open unless told otherwise, so this request needs no Connection
// header.
const char* const PING = "GET /__control/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

}  // namespace

TEST(TestServerRobustness, ConnectionsStayOpenUnlessSwitchedOff) {
    {
        TestServer server;
        // The last colon is the one before the port, as the scheme's colon comes earlier: a URL
        // ending in ":8080" gives 8080.
        const int port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
        EXPECT_EQ(repliesOnOneConnection(port, PING, 3), 3);
        // A request that asks to close is answered and the connection ends.
        EXPECT_EQ(repliesOnOneConnection(port, "GET /__control/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2), 1);
        // A request body read to its end leaves the connection usable.
        EXPECT_EQ(repliesOnOneConnection(port, "POST /__control/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                               "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=b",
                                         2),
                  2);
        // Changed while the server runs; the calls after it open new connections, and setting "1"
        // again must bring the replies back from 1 to 2.
        server.setSetting("keepalive", "0");
        EXPECT_EQ(repliesOnOneConnection(port, PING, 3), 1);
        server.setSetting("keepalive", "1");
        EXPECT_EQ(repliesOnOneConnection(port, PING, 2), 2);
    }
    TestServerOptions options;
    // The same behaviour chosen at construction instead of through the setting: three requests,
    // one reply.
    options.closeConnections = true;
    TestServer closing(options);
    const int port = std::stoi(closing.url().substr(closing.url().rfind(':') + 1));
    EXPECT_EQ(repliesOnOneConnection(port, PING, 3), 1);
}
