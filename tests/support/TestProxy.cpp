/*
 * Runs the proxy as a child process and talks to it through its /__control/ paths over loopback.
 * Both constructors go through start, which waits for the port file, takes the port and pings;
 * requests and clearRequests then use the same port. The destructor kills and reaps the process
 * before its temp folder goes.
 */
#include "support/TestProxy.h"

#include <Poco/Process.h>

#include <sstream>
#include <stdexcept>

namespace PxTest {

TestProxy::TestProxy() : m_dir("pxproxy") { start({"--proxy"}); }

TestProxy::TestProxy(const std::string& user, const std::string& password) : m_dir("pxproxy") {
    start({"--proxy", "--proxy-user", user, "--proxy-password", password});
}

void TestProxy::start(const std::vector<std::string>& args) {
    std::map<std::string, int> ports;
    m_process = launchWithPortFile(args, m_dir.file("ports"), ports);
    // Without a "proxy" entry this is port 0, which the ping below cannot reach, so construction
    // fails.
    m_port = ports["proxy"];
    std::string answer;
    if (simpleRequest(m_port, "GET", "/__control/ping", "", "", answer) != 200)
        throw std::runtime_error("the proxy does not answer its ping");
}

TestProxy::~TestProxy() {
    if (!m_process) return;
    try {
        Poco::Process::kill(*m_process);
        m_process->wait();
    } catch (...) {
    }
}

std::vector<RecordedRequest> TestProxy::requests() {
    std::string text;
    if (simpleRequest(m_port, "GET", "/__control/requests", "", "", text) != 200)
        throw std::runtime_error("cannot read the proxy's requests");
    std::vector<RecordedRequest> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(recordedFromLine(line));
    return out;
}

void TestProxy::clearRequests() {
    std::string text;
    simpleRequest(m_port, "GET", "/__control/requests/clear", "", "", text);
}

}  // namespace PxTest
