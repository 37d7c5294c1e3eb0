// The program calls waiting for a folder's listing, and the listing that
// answers them.
//
// Design. Each program call that needs a folder's listing from the server
// asks for it itself (Listing.cpp), and waits while its own request is on
// the way. The first complete listing of the folder that is published after
// its wait began answers it, whichever request brought it: its own, or
// another program's that was answered while its own stalled or trickled
// (provided it is fresh, as a listing the call would have been answered by
// without asking is: Listing.cpp).
// Such a listing ends the wait's own request at once (its thread's
// CallClock::Stop is pulled, which ends the web call as a cancel: nothing is
// judged of the server for it), and the call goes on with the published
// listing. No thread waits for anyone: each waiting call runs on its own
// FUSE thread and stays within its own call limit; a wait that no listing
// answers ends as its own request does.
//
// Threads: FUSE worker threads, all at once. `_mutex` guards the set of
// waits; it is a leaf but for the clock registry's mutex, which pulling a
// stop takes (CallClock.h). Never held across a web call.
#pragma once

#include "connector/CallClock.h"
#include "platform/ThreadSafety.h"

#include <atomic>
#include <map>
#include <string>

namespace PxVolume {

class ListingWaits {
 public:
  // The calling thread's wait for the listing of `folder` (local folder
  // key), from its construction to its end: the web calls the thread makes
  // meanwhile end once another request's listing of the folder is published
  // (answer).
  class Wait {
   public:
    Wait(ListingWaits& waits, std::string folder);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    // Whether a listing of the folder that another request brought was
    // published since the wait began.
    bool answered() const { return _answered.load(); }

   private:
    friend class ListingWaits;
    ListingWaits& _waits;
    const std::string _folder;
    std::atomic<bool> _answered{false};
    Quovan::CallClock::Stop _stop;
    Quovan::CallClock::Stop::Use _use{_stop};
  };

  // A complete listing of `folder` was published (by the thread of `by`,
  // which it answered, or of none): every other wait for the folder is
  // answered, and its request ends.
  void answer(const std::string& folder, const Wait* by) PX_EXCLUDES(_mutex);

 private:
  Platform::Mutex _mutex;
  std::multimap<std::string, Wait*> _waits PX_GUARDED_BY(_mutex);
};

}  // namespace PxVolume
