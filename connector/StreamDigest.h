// The SHA-256 digest of a stream of bytes, taken on a thread of its own while
// the stream goes on: a download writes each block it received, hands it
// over and receives the next one meanwhile, so the digest of what it wrote
// costs it no pass over the bytes of its own.
//
// Design. The object owns a few blocks of TRANSFER_BUFFER_SIZE bytes. The
// streaming thread takes a free block (`block`: waiting while every block is
// still to be digested), fills it and hands it over (`hand`); the blocks are
// digested in the order they were handed over, each given back once
// digested. The digest thread starts with the second block handed over: a
// stream that fits in one block is digested on the streaming thread by
// `finish`. `finish` stops the digest thread after the block it is on,
// digests the blocks it did not reach and gives the digest (hex); the object
// is then done. A stream that ends
// otherwise (a cut, a full disk, an exception) just drops the object: its
// destructor stops the digest thread after the block it is on and joins it.
// When no thread can be started, the blocks are digested as they are handed
// over.
//
// Threads: one streaming thread uses the object (block, hand, finish, the
// destructor); the digest thread lives within the object's life. `_mutex`
// guards the blocks' queues and is never held while a block is digested; the
// engine is used by the digest thread while it runs, else by the streaming
// thread.
#pragma once

#include "connector/Sha256.h"
#include "platform/ThreadSafety.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Quovan {

class StreamDigest {
 public:
  StreamDigest() = default;
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  // A free block of blockSize() bytes to fill.
  char* block() PX_EXCLUDES(_mutex);
  static std::size_t blockSize();
  // Hands over the first `size` bytes of `block` (one that block() gave and
  // not handed over since) to be digested after those handed before.
  void hand(char* block, std::size_t size) PX_EXCLUDES(_mutex);
  // The digest (hex) of all the bytes handed over, once they are digested.
  std::string finish() PX_EXCLUDES(_mutex);

 private:
  using Piece = std::pair<char*, std::size_t>;
  // The digest thread: digests the handed blocks in order until stopped.
  void run() PX_EXCLUDES(_mutex);
  // Digests on this thread every block handed over and not yet digested
  // (no digest thread runs).
  void digestHandedHere() PX_EXCLUDES(_mutex);
  void stop() PX_EXCLUDES(_mutex);

  // At most this many blocks: one being filled, the others being digested
  // or waiting for it.
  static constexpr std::size_t BLOCKS = 3;

  Sha256 _engine;
  Platform::Mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::unique_ptr<char[]>> _blocks PX_GUARDED_BY(_mutex);
  std::vector<char*> _free PX_GUARDED_BY(_mutex);
  std::deque<Piece> _handed PX_GUARDED_BY(_mutex);
  bool _stopping PX_GUARDED_BY(_mutex) = false;
  bool _noThread = false;  // no thread could be started: blocks are digested as handed
  std::thread _thread;     // the streaming thread's alone
};

}  // namespace Quovan
