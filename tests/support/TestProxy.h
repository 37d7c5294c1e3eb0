// The launcher of the loopback forward proxy (pxtestserver --proxy). It
// forwards absolute-form HTTP requests and tunnels CONNECT, to loopback
// targets only, and records what it forwarded.
//
//   PxTest::TestProxy proxy;                       // no credentials needed
//   PxTest::TestProxy guarded("user", "pa:ss");    // 407 without these
//   settings: httpproxyhost=127.0.0.1, httpproxyport=proxy.port()
//   auto seen = proxy.requests();  // listener "proxy"; note "forwarded to ...",
//                                  // "tunnel to ...", or "refused: ..."
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/TempEnv.h"
#include "support/TestServer.h"

namespace PxTest {

class TestProxy {
public:
    TestProxy();
    TestProxy(const std::string& user, const std::string& password);
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    int port() const { return m_port; }
    std::string host() const { return "127.0.0.1"; }
    std::vector<RecordedRequest> requests();
    void clearRequests();

private:
    void start(const std::vector<std::string>& args);

    TempDir m_dir;
    std::unique_ptr<Poco::ProcessHandle> m_process;
    int m_port = 0;
};

}  // namespace PxTest
