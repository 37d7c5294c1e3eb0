// The SHA-256 digest of a stream, taken beside it (see StreamDigest.h).
#include "connector/StreamDigest.h"

#include "connector/TransferUtil.h"

#include <Poco/DigestEngine.h>

#include <chrono>
#include <system_error>

namespace Quovan {

namespace {
// A wait's slice: every wait here ends with a change it is told of; the
// slice only bounds a notification that went by before the wait began.
constexpr std::chrono::milliseconds WAIT_SLICE{200};
}  // namespace

StreamDigest::~StreamDigest() { stop(); }

std::size_t StreamDigest::blockSize() { return TRANSFER_BUFFER_SIZE; }

char* StreamDigest::block() {
  Platform::UniqueLock lock(_mutex);
  for (;;) {
    if (!_free.empty()) {
      char* const free = _free.back();
      _free.pop_back();
      return free;
    }
    if (_blocks.size() < BLOCKS) {
      _blocks.emplace_back(new char[TRANSFER_BUFFER_SIZE]);
      return _blocks.back().get();
    }
    // Every block is handed over: the digest thread gives one back soon.
    lock.waitFor(_changed, WAIT_SLICE);
  }
}

void StreamDigest::hand(char* block, std::size_t size) {
  bool start = false;
  {
    Platform::MutexLock lock(_mutex);
    _handed.emplace_back(block, size);
    start = !_thread.joinable() && !_noThread && _handed.size() >= 2;
  }
  if (start) {
    try {
      _thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      _noThread = true;
    }
  }
  if (_noThread) {
    digestHandedHere();
    return;
  }
  _changed.notify_all();
}

std::string StreamDigest::finish() {
  // The digest thread ends after the block it is on; the blocks it did not
  // reach follow here, in their order.
  stop();
  digestHandedHere();
  return Poco::DigestEngine::digestToHex(_engine.digest());
}

void StreamDigest::run() {
  for (;;) {
    Piece next;
    {
      Platform::UniqueLock lock(_mutex);
      while (!_stopping && _handed.empty()) lock.waitFor(_changed, WAIT_SLICE);
      if (_stopping) return;
      next = _handed.front();
      _handed.pop_front();
    }
    _engine.update(next.first, static_cast<unsigned>(next.second));
    {
      Platform::MutexLock lock(_mutex);
      _free.push_back(next.first);
    }
    _changed.notify_all();
  }
}

void StreamDigest::digestHandedHere() {
  for (;;) {
    Piece next;
    {
      Platform::MutexLock lock(_mutex);
      if (_handed.empty()) return;
      next = _handed.front();
      _handed.pop_front();
    }
    _engine.update(next.first, static_cast<unsigned>(next.second));
    Platform::MutexLock lock(_mutex);
    _free.push_back(next.first);
  }
}

void StreamDigest::stop() {
  if (!_thread.joinable()) return;
  {
    Platform::MutexLock lock(_mutex);
    _stopping = true;
  }
  _changed.notify_all();
  _thread.join();
}

}  // namespace Quovan
