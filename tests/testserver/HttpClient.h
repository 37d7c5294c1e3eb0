// A tiny HTTP(S) client for the test server's own tests: one request per
// call, plain Poco sessions, cookies passed in and out by hand.
#pragma once

#include <Poco/Net/Context.h>

#include <map>
#include <string>
#include <vector>

namespace PxTest {

struct HttpReply {
    int status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;
    std::vector<std::pair<std::string, std::string>> cookies;  // from Set-Cookie
    std::string header(const std::string& name) const;
};

struct HttpCall {
    std::string method = "GET";
    std::string url;                                   // http(s)://127.0.0.1:port/target
    std::string body;
    std::string contentType = "application/x-www-form-urlencoded";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> cookies;
    int timeoutSeconds = 20;
    Poco::Net::Context::Ptr context;                   // https only
    int proxyPort = 0;                                 // through 127.0.0.1:proxyPort when set
    std::string proxyUser, proxyPassword;
};

// Throws Poco exceptions on network failures, as the real client would see them.
HttpReply httpCall(const HttpCall& call);

}  // namespace PxTest
