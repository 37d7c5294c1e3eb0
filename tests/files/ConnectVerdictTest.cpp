// What a call that fails while connecting says about the server: a connect
// that nothing answers (the server's queue of connections is full, as it
// becomes while the server's process stands still) means the server does not
// answer, whichever time-out ends the wait, never that it cannot be reached;
// a refused connect means it cannot be reached.
#include "support/Eventually.h"
#include "support/HeldPort.h"

#include "connector/CallClock.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Restores the no-progress limit a test lowered.
struct NoProgressLimit {
  explicit NoProgressLimit(std::chrono::milliseconds limit) { Quovan::CallClock::setNoProgressLimit(limit); }
  ~NoProgressLimit() { Quovan::CallClock::setNoProgressLimit(Quovan::CallClock::DEFAULT_NO_PROGRESS_LIMIT); }
};

// A listening port that takes no connection more: its queue (one
// connection) holds one nobody accepts, so the system leaves every further
// connect unanswered.
class FullQueue {
 public:
  FullQueue() {
    m_listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
    m_listener.listen(0);
    m_held.connect(m_listener.address());
    // The held connection is in the queue once the listener reads as ready.
    pollfd ready{static_cast<int>(m_listener.impl()->sockfd()), POLLIN, 0};
    queued = PxTest::eventually([&] { return ::poll(&ready, 1, 0) == 1; });
  }
  Poco::UInt16 port() const { return m_listener.address().port(); }
  bool queued = false;

 private:
  Poco::Net::ServerSocket m_listener;
  Poco::Net::StreamSocket m_held;
};

// What a session's observers were told about the server.
struct Verdicts {
  std::mutex mutex;
  std::vector<bool> reach;    // the reach observer's values
  std::vector<bool> silence;  // the silence observer's (trickled) values
};

// Sends a request on a new session to 127.0.0.1:port with the given time-outs
// (call and socket) and returns what its observers were told once it ended.
std::shared_ptr<Verdicts> callOnce(Poco::UInt16 port, int callSeconds, Poco::Timespan socketTimeout,
                                   std::string& error) {
  auto verdicts = std::make_shared<Verdicts>();
  {
    Quovan::WatchedHTTPSession session(callSeconds, "127.0.0.1", port);
    session.setTimeout(socketTimeout);
    session.setReachObserver([verdicts](bool reachable) {
      std::lock_guard<std::mutex> lock(verdicts->mutex);
      verdicts->reach.push_back(reachable);
    });
    session.setSilenceObserver([verdicts](bool trickled) {
      std::lock_guard<std::mutex> lock(verdicts->mutex);
      verdicts->silence.push_back(trickled);
    });
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    try {
      session.sendRequest(request);
      error = "the request went out";
    } catch (const Poco::Exception& e) {
      error = e.displayText();
    }
  }  // the session ends with its call: what it tells then counts too
  return verdicts;
}

}  // namespace

TEST(ConnectVerdictTest, AnUnansweredConnectIsASilenceAndARefusedOneAnUnreachableServer) {
  FullQueue full;
  ASSERT_TRUE(full.queued) << "the held connection never reached the queue";
  // Held bound, not listening: refused, and no server running beside is
  // given the port while the test runs.
  const PxTest::HeldPort refusing;
  ASSERT_NE(0, refusing.port());
  const auto refused = static_cast<Poco::UInt16>(refusing.port());
  // The no-progress limit is short; the socket's time-out is either longer
  // than the clock (the clock's rest, rounded down, bounds the connect) or
  // shorter (the socket's own time-out ends it first).
  const NoProgressLimit limit(std::chrono::milliseconds(300));
  const struct {
    const char* name;
    Poco::UInt16 port;
    Poco::Timespan socketTimeout;
    bool silent;  // told "does not answer"; otherwise "cannot be reached"
  } cases[] = {
      {"unanswered, the clock bounds it", full.port(), Poco::Timespan(60, 0), true},
      {"unanswered, the socket's time-out ends it first", full.port(), Poco::Timespan(0, 100000), true},
      {"refused", refused, Poco::Timespan(60, 0), false},
  };
  // Several rounds: which of the socket's time-out and the clock counts
  // first is a matter of timing, and the verdict must not depend on it.
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::string error;
      const auto told = callOnce(c.port, 60, c.socketTimeout, error);
      std::lock_guard<std::mutex> lock(told->mutex);
      EXPECT_EQ(c.silent ? std::vector<bool>{} : std::vector<bool>{false}, told->reach) << error;
      EXPECT_EQ(c.silent ? std::vector<bool>{false} : std::vector<bool>{}, told->silence) << error;
    }
  }
}
