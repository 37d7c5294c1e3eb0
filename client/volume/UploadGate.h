// The gate of the volume's changes on the server: the one way the volume
// sends content to the server, moves a name there, makes a folder there or
// removes a file or a folder there, and the one owner of what decides whether such a change may
// replace or remove a server file: the copies' bases, the versions open
// handles were opened on, and the attempts this client made. What the
// volume does with a verdict when it sends a copy's unsent change (check,
// send, or a conflict copy beside a server file it may not replace or
// remove) is the other half of this unit: ServerSend.h.
//
// Design. A change goes to the server in two steps, both the gate's:
//  1. `check` (or `newName`, `checkFolder`) gives a verdict: given the
//     change's copy and the version it may replace (`replaceable`, the one
//     rule below), the server's side of the target (Unchanged, Changed,
//     Absent, Unknown). Only the gate makes verdicts, and each names the
//     server path it was made for: the gate acts on no other with it.
//  2. `upload`, `move` or `remove` with that verdict. No server call of the
//     gate's asks for overwrite: the server's one conditional step is a
//     move (or an upload) without overwrite, which it refuses when the name
//     exists. A create, a new name, a folder's contents in a new place, a
//     conflict copy and a server file found absent go straight to their
//     name, so a file another client put there meanwhile is refused, never
//     replaced. A changed or unknown server side sends nothing. A file is
//     removed only when the verdict found the version this client may
//     replace (the caller moves a changed one beside its name instead, as
//     a conflict copy); a folder (`removeFolder`) only once it is moved
//     aside and found empty there.
// Replacing or removing what stands at a name (an Unchanged verdict: an
// upload over a file, a rename over a file or an empty folder, a removal)
// is done by moving it aside first: to a private name of this attempt's
// own beside it (`asideName`, without overwrite), then (for an upload or a
// rename) moving the source in without overwrite, then judging what was
// moved aside against the version the verdict found (`settleAside`): that
// version (an empty folder) is deleted; any other (a save another client's
// server carried out meanwhile, however late) is moved beside the name
// under a conflict name, without overwrite, and the user told. A move in
// that is refused because the name holds someone's file again leaves that
// file standing (the aside is judged as above, and an upload is Changed:
// the caller puts it beside as a conflict copy); one refused with the name
// empty puts the aside back. A move aside that finds the name absent
// (removed meanwhile): an upload is Changed (judged again as absent), a
// rename goes without overwrite, a removal is done. So a move or a delete
// the server carries out late acts only on what stood at the name then,
// and that is judged: nothing is replaced or deleted unseen. While a name is
// moved aside, others see no file there for a moment. What cannot be told
// (no answer) stays aside, never deleted on a guess, for a later listing
// (clearLeftovers), as does what a kill between the steps leaves.
// An upload over a server file goes to a temporary name of this client's
// own beside the target first (`flightName`: a dot name, which no listing
// shows as a user's file), and lands by the moves above (land). The
// temporary name is this attempt's own: it carries this client's mark (the
// installation, the server and the profile name it) and a number no earlier
// attempt used, and the bytes go there without overwrite, so nobody else
// can have put a file there and nothing an earlier attempt left (a kill, a
// lost answer, a removal that failed) stands there. What a failed attempt
// leaves is removed by it, or by the next listing of its folder
// (clearLeftovers). The landing is proven without reading bytes back: the
// target's file information shows the size and time sent, which only this
// attempt's temporary carried (after a move whose answer was lost, with the
// temporary gone), or, after a move the server answered, the temporary is
// gone (the name may already be empty or hold another's: another client's
// save moved this one aside at once, and judges it there); a move answered
// but not made leaves the temporary, which is removed, and the version moved
// aside goes back. Once the temporary is known to have gone in, what this
// attempt moved aside is judged at once.
// An upload over this client's own empty create of a moment ago needs no
// check before it (checkUpload): what its landing moves aside is judged,
// and it spares the create's content one call.
// Before an upload's first byte the gate records the version it sends as the
// last attempt at the name it goes to: as the journal entry's attempt or
// conflict copy of the change it sends, and in memory for an upload that goes
// straight to its name (one by a temporary is recorded at its target once
// its move may have landed unseen, land). A server file is this client's own upload whose answer
// was lost (or that a kill cut short) only with proof: it has the attempt's
// size and time, and its bytes are the ones sent (read back and compared by
// digest: those the upload read, kept once its answer was lost; after a
// restart, the change's copy, which still holds them); size and time alone
// are never taken for proof, since another client's save of the same size
// in the same second has them too. `check` takes a proven file for the
// version the change may replace, and an upload whose answer was lost takes
// it for sent. An upload the server answered with a refusal put nothing
// there: its attempt is forgotten (the one before it, if any, stands again,
// with the bytes it sent).
//
// An upload that goes straight to its name (no temporary) is Sent only once
// the server's file information shows it with the size and time sent: an
// answer is not a landing (a page that looked like an acceptance, a server
// that lost the file). Otherwise it is judged as one whose answer was lost.
// An upload by a temporary needs no proof before its move: only this upload
// can have put a file at that name, so an acceptance that was none (a page,
// an "OK" the server never stored) leaves nothing there and the move in is
// refused, replacing nothing. After a lost answer the temporary is moved
// only when its file information shows the size and time this attempt sent.
// So no copy is taken for the server's without its landing seen, and a
// listing that later lacks it means it left the server.
// A create made again after one whose landing could not be seen (its
// answer lost, or its file information failed) is refused by the server,
// which holds the first: proven this client's own by the first's size,
// time and bytes (kept with its record), it is the create, not another's.
//
// Size and second are never proof that the server still holds the version a
// change may replace: where the server's file has its size and second and
// that second had not passed (by CLOCK_SKEW_SECONDS more: another computer's
// clock may be behind) when the client learned the version (the same second
// can hold another save of the same size, ServerVersion.h), the bytes are
// compared (a digest of the server's file, read as it streams, nothing
// written here) with the version's digest: by `check` while that second is
// still open now, and always where the change lands, on what it moved aside
// (the verdict carries when the version was learned): so a re-save of a
// version this client sent reads no bytes before its upload once its second
// has passed, and one download at most in all. When a version was learned
// is read before the request whose answer proved it (the download, the
// upload, the landing). Where the
// server's file has the size but another time, and its bytes are the
// version's (someone touched it), it is that version: not a change of
// someone else's. A version whose digest is not known (a journal entry of an
// older client, a name only listed) is compared by size and second, and so
// is a file larger than the download limit (its bytes may not be read here),
// as at its landing: also for the proof of this client's own attempt.
// What stays unseen: a save whose writer chose its time (a copy that keeps an
// old one) with exactly the size and second of the version, long after that
// second: telling it would need the bytes of every save read back.
//
// The one rule for the version a change may replace (`replaceable`): the
// version a handle still open on the copy was opened on, when a newer one was
// fetched since (the program read that one); else the copy's base (what it
// was fetched or last sent as; the journal's after a restart); else, for a
// name this client has no copy of, the version the folder's listing showed
// the user; else what the copy itself holds (size, time), which a server file
// matches only when it holds the same.
//
// Threads: FUSE worker threads, the heartbeat's send and the cache wipes, all
// at once. The handle versions and in-memory attempts are guarded by the
// gate's own mutex, taken after the file state's mutex (FileStateTable.h)
// and never held across a server call, a file-system call or the journal.
// The bases are the durable record's (KnownVersions.h), which locks itself:
// a leaf, taken with the file state's mutex held or none, never with the
// gate's. The journal locks itself. `upload` and `move` make web
// calls: they are called with none of the volume's mutexes held (a path lock
// may be held, see each caller).
#pragma once

#include "platform/ThreadSafety.h"

#include "client/model/UnsentJournal.h"
#include "client/volume/FileStateTable.h"
#include "client/volume/KnownVersions.h"
#include "client/volume/ServerVersion.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace PxVolume {

class Volume;

// The server's side of a file before a change goes there.
enum class ServerSide {
  Unchanged,  // the server holds the version the change may replace
  Changed,    // the server holds another version: it stays
  Absent,     // the server has no such file
  Unknown     // the server could not say
};

// What the gate found for one change: made only by the gate, and the only
// thing its uploads, moves and removals choose from whether a name's
// content is moved aside and judged (`_overwrite`, see the top of this file).
class Verdict {
 public:
  ServerSide side() const { return _side; }
  // The server's version found (Unchanged, Changed).
  const ServerVersion& server() const { return _server; }
  // The server path it was made for.
  const std::string& target() const { return _target; }

 private:
  friend class UploadGate;
  std::string _target;
  ServerSide _side = ServerSide::Unknown;
  ServerVersion _server;
  bool _overwrite = false;
  bool _folder = false;  // an empty folder found (checkFolder)
};

class UploadGate {
 public:
  UploadGate(Volume& volume, FileStateTable& files);
  UploadGate(const UploadGate&) = delete;
  UploadGate& operator=(const UploadGate&) = delete;

  // ---- the copies' bases --------------------------------------------------
  // The base of a copy: the server's version it was fetched or last sent as
  // (kept across restarts, KnownVersions.h); for a copy whose base is not
  // recorded, the journal entry's; unknown when neither knows it.
  ServerVersion base(const std::string& cachePath) PX_EXCLUDES(_mutex);
  // The recorded base only (false: none).
  bool knownBase(const std::string& cachePath, ServerVersion& out) PX_EXCLUDES(_mutex);
  void setBase(const std::string& cachePath, const ServerVersion& base) PX_EXCLUDES(_mutex);
  void forgetBase(const std::string& cachePath) PX_EXCLUDES(_mutex);
  // A copy (or a folder's copies) moved: the bases go with them, and those
  // of what stood at the new place go.
  void moveBases(const std::string& oldCache, const std::string& newCache) PX_EXCLUDES(_mutex);
  // Only the bases of these copies stay (none when empty and `all`).
  void keepBasesOf(const std::set<std::string>& kept) PX_EXCLUDES(_mutex);
  void forgetAllBases() PX_EXCLUDES(_mutex);

  // ---- the versions open handles were opened on ------------------------------
  // Open registers a handle of the copy at `cachePath`; release forgets it.
  void registerHandle(int fd, const std::string& cachePath) PX_EXCLUDES(_mutex);
  void forgetHandle(int fd) PX_EXCLUDES(_mutex);
  // Forgets every handle (the loop that served them ended without their
  // releases) and hands their descriptors out, to be closed.
  std::vector<int> forgetAllHandles() PX_EXCLUDES(_mutex);
  // A download replaces the copy whose base was `replaced`: the handles open
  // on it that are not pinned yet keep that version.
  void pinHandles(const std::string& cachePath, const ServerVersion& replaced) PX_EXCLUDES(_mutex);
  // True (with `out`) when a handle open on the copy is pinned to a version
  // other than `current`.
  bool olderHandleBase(const std::string& cachePath, const ServerVersion& current, ServerVersion& out)
      PX_EXCLUDES(_mutex);
  // The version the handle `fd` of the copy is pinned to (false: none).
  bool pinnedVersion(int fd, const std::string& cachePath, ServerVersion& out) PX_EXCLUDES(_mutex);
  // The handle `fd`'s own content was put back as the copy: its pinned
  // version is the copy's base again, the handle holds the copy, and the
  // other handles not pinned yet keep `replaced`, the base before.
  void handleRestored(int fd, const std::string& cachePath, const ServerVersion& pinned,
                      const ServerVersion& replaced) PX_EXCLUDES(_mutex);
  // Handles follow a copy (or a folder's copies) moved.
  void moveHandles(const std::string& oldCache, const std::string& newCache) PX_EXCLUDES(_mutex);

  // ---- the rule and the checks ------------------------------------------------
  // The version a change of the copy at `cachePath` may replace (the one
  // rule, see the top of this file); `shown` is the version the folder's
  // listing shows for the name (unknown when it shows none).
  ServerVersion replaceable(const std::string& cachePath, const ServerVersion& shown) PX_EXCLUDES(_mutex);
  // The server's side of `remotePath` against `replaceable`; this client's
  // own last attempt at the name (the journal entry of `cachePath`, or the
  // gate's record of the target) counts as `replaceable`. One file-information
  // call; only when it gives no record is the server asked whether the file
  // exists at all (a file there by then came meanwhile: asked again).
  Verdict check(const std::string& remotePath, const std::string& cachePath, const ServerVersion& replaceable)
      PX_EXCLUDES(_mutex);
  // The verdict for an upload of the copy at `cachePath` over `remotePath`:
  // over this client's own empty create that is still the version it may
  // replace, Unchanged without asking (the check after the upload's flight
  // is the one that counts; the record is used up); else `check`.
  Verdict checkUpload(const std::string& remotePath, const std::string& cachePath, const ServerVersion& replaceable)
      PX_EXCLUDES(_mutex);
  // A name the server should not have (a create, a new name, a folder's
  // contents in a new place, a conflict copy): sent without overwrite.
  static Verdict newName(const std::string& target);
  // A folder moved over `target`, a folder on the server: it may replace
  // only an empty one (Unchanged); one that holds entries is Changed.
  Verdict checkFolder(const std::string& target);

  // ---- sending and moving -----------------------------------------------------
  struct Upload {
    std::string remoteFolder;  // where it goes
    std::string localFile;     // the bytes: a regular file of the cache
    std::string serverName;    // the name there (empty: the file's own)
    // The journaled change it sends (its cache path; empty: none): its entry
    // records the version sent as its last attempt, or, for a conflict copy,
    // the conflict copy's name and version.
    std::string change;
    bool conflictCopy = false;
    // Whether the gate takes the path lock of `change` around the record
    // (false: the caller holds it).
    bool lockChange = true;
    // Asked under that lock before anything is recorded: false abandons the
    // upload before its first byte.
    std::function<bool()> mayStart;
  };
  enum class Outcome {
    Sent,     // the server holds the bytes (answered, or found as sent)
    Taken,    // without overwrite: the server has a file of another's there
    Refused,  // not sent: the verdict allows no upload, or mayStart said no
    Changed,  // over a server file that changed during the upload (nothing replaced), or
              // replaced by another's save as it landed: the change is judged again (error set)
    Failed    // not accepted (error set)
  };
  // Uploads in UPLOAD_CHUNK_SIZE chunks; `sent` receives the version the
  // server holds afterwards (the size read for sending, the date sent).
  // Refused when the verdict was made for another path.
  Outcome upload(const Upload& upload, const Verdict& verdict, ServerVersion& sent, std::string& error)
      PX_EXCLUDES(_mutex);
  // Moves a server entry to `target` (a rename), which the verdict must be
  // made for; over what stands there only as the verdict allows, by moving
  // it aside and judging it (see the top of this file). False (error set)
  // when the server refused, or someone's entry landed at `target` as the
  // source moved in (it stays). Moved, the attempts recorded at `source` go
  // with it.
  bool move(const std::string& source, const std::string& target, const Verdict& verdict, std::string& error);
  // A move whose answer was lost and that the server shows done: the
  // attempts recorded at `source` go with it, as after an answer.
  void movedUnanswered(const std::string& source, const std::string& target) PX_EXCLUDES(_mutex) {
    attemptsMoved(source, target);
  }

  // ---- removing -----------------------------------------------------------------
  enum class Removal {
    Removed,   // the server no longer has it (removed now, or gone already)
    NotEmpty,  // a folder that holds entries: nothing removed
    Refused,   // not removed: the verdict allows it not, or the server said no
    Failed     // no usable answer, and the server still has it or cannot say
  };
  // Removes the server file the verdict was made for, only when it found the
  // version this client may replace (Unchanged); Absent is Removed at once.
  // The file is moved aside first and judged there (see the top of this
  // file): the version found is deleted; another (landed since) is kept
  // beside the name, the user told, and the name's removal is done as asked
  // (Removed). A file the server no longer has is removed, as asked.
  Removal remove(const Verdict& verdict, std::string& error);
  // Removes the server folder `folder` only while it holds nothing: it is
  // first moved aside under a private name in its parent (without
  // overwrite), listed there and removed only when empty; a folder that
  // holds anything (also what another client put there before the move) is
  // put back at its name. A folder the server no longer has is Removed.
  Removal removeFolder(const std::string& folder, std::string& error);

  // ---- making folders --------------------------------------------------------------
  // Creates the server folder `name` in `parent`; never over anything the
  // server has at that name (it refuses). False when it was not made (no
  // connection, or the server said no or gave no usable answer); `refused`,
  // when given, says whether the server answered with a refusal.
  bool makeFolder(const std::string& parent, const std::string& name, bool* refused = nullptr);

  // ---- what a kill left behind ----------------------------------------------------
  // A kill between the steps of a removal, a rename over an entry or an
  // upload over a file leaves a name of this client's own in the server
  // folder: the file or folder moved aside (".removing-OWNER-PID-N-NAME", OWNER naming this client as a
  // temporary's hash does, NAME the folder's own name, cut only where the
  // whole would not fit in a folder entry, the whole then noted in a private
  // file of this client's while the folder is aside) or the temporary
  // (".NAME.MARKN.upload", MARK the first half of OWNER's hash, N eight
  // hexadecimal digits; an earlier client named it ".NAME.HASH.upload", HASH
  // beginning with MARK when NAME is cut). Given the local-only names a
  // listing of `folder` holds that `mayBeLeftover` (as the server spells
  // them, each with whether
  // it is a folder), those of this client's own that no removal or upload of
  // this run is working on are cleared: a temporary is removed; a folder
  // moved aside is removed when empty; a file an upload or a rename
  // replaced is removed once it shows the version replaced (keptAside);
  // any other file moved aside (never removed on a guess) and a folder that
  // holds something are moved back to their name when the listing shows
  // none there (`taken`), else beside it under a conflict name, the user
  // told. The names of the folders put back (empty when
  // none). Best effort: what fails stays for the next listing.
  std::vector<std::string> clearLeftovers(const std::string& folder, const std::map<std::string, bool>& leftovers,
                                          const std::function<bool(const std::string&)>& taken) PX_EXCLUDES(_mutex);
  // Whether a local-only name may be a leftover of this client's own (a cheap
  // look at the name alone).
  static bool mayBeLeftover(const std::string& name);

 private:
  // The server path an upload lands on.
  static std::string targetOf(const Upload& upload);
  // A version this client began to send to a name, and the digest of the
  // bytes it sent (empty until its answer was found lost).
  struct Attempt {
    ServerVersion version;
    std::string digest;
  };
  // The digest of the bytes of the attempt at `remotePath` that `server` is
  // (false: no such attempt, or its bytes are not known).
  bool attemptDigest(const std::string& remotePath, const ServerVersion& server, std::string& digest)
      PX_EXCLUDES(_mutex);
  // The attempt at `path` of `version` lost its answer: the digest of the
  // bytes it sent is kept with it.
  void keepAttemptDigest(const std::string& path, const ServerVersion& version, const std::string& digest)
      PX_EXCLUDES(_mutex);
  // Whether the server's file at `remotePath` holds the `size` bytes whose
  // digest is `digest` (read back whole and compared).
  enum class Proof { Same, Different, Unknown };
  Proof serverHolds(const std::string& remotePath, int64_t size, const std::string& digest);
  // Whether the server's file at `path` holds what `attempt` sent (the
  // digest of its bytes `digest`): its file information shows the attempt's
  // size and time, and its bytes are the ones sent.
  Proof holdsAttempt(const std::string& path, const ServerVersion& attempt, const std::string& digest);
  // Whether the temporary `flight` holds what `attempt` sent there, asked
  // after a lost answer: its file information shows the attempt's size and
  // time (the name is this attempt's alone, see flightName).
  bool flightHolds(const std::string& flight, const ServerVersion& attempt);
  // Whether a server file of `size` bytes is larger than what may be read
  // here (the download limit): its size and time then stand for its bytes.
  bool aboveReadLimit(int64_t size);
  // The digest of the first `size` bytes of `fd` (empty when it holds another size or cannot be read).
  static std::string digestOf(int fd, int64_t size);

 public:
  // The same, of the regular file at `path` (a copy: one just downloaded, or
  // the change's copy, whose bytes an attempt journaled before a restart
  // sent when no write came since). Empty when it holds another size.
  static std::string digestOfFile(const std::string& path, int64_t size);

 private:
  // A server name moved (a file, or a folder with what lies below it): the
  // attempts recorded there, with the digests of the bytes they sent, go
  // with it, as the journal entry of the change does (its attempt's size and
  // time), so that the file at the new name is still known as this client's
  // own by its bytes once the copy is written again.
  void attemptsMoved(const std::string& source, const std::string& target) PX_EXCLUDES(_mutex);
  // An upload answered: its attempt is forgotten (the base says the rest).
  void forgetAttempt(const std::string& target, const ServerVersion& attempt) PX_EXCLUDES(_mutex);
  // Records the coming upload's version before its first byte: for the
  // change's journal entry as an upload to `target`, and in memory as one to
  // `target` unless it goes by a temporary (`viaFlight`: that name is its
  // own, and nothing is at the target before its move).
  bool recordAttempt(const Upload& upload, const std::string& target, bool viaFlight, const ServerVersion& version)
      PX_EXCLUDES(_mutex);
  // The server answered the upload of `attempt` to `sentTo` (the temporary,
  // or `target`) with a refusal: what stood recorded before it (in memory
  // `before`, with its digest, when `hadBefore`, and the journal entry
  // `journaled`, when `wasJournaled`) stands again.
  void attemptRefused(const Upload& upload, const std::string& target, const std::string& sentTo,
                      const ServerVersion& attempt, bool hadBefore, const Attempt& before, bool wasJournaled,
                      const UnsentEntry& journaled) PX_EXCLUDES(_mutex);
  // A file an upload or a rename replaced at its name stays moved aside
  // to `aside` (its judgement could not be made): the version is noted in a
  // private file of this client's, and a later listing, in this run or the
  // next, removes it once it shows the version `replaced` (clearLeftovers).
  void keptAside(const std::string& aside, const ServerVersion& replaced);
  // A name moved aside goes back to `name`, without overwrite (false,
  // logged, when it cannot).
  bool putBack(const std::string& aside, const std::string& name);
  // Moves what stands at `target` to `aside`, a name of this attempt's own,
  // without overwrite. Moved (also when its answer was lost and the server
  // shows it done), Absent (the server has nothing at `target`), Failed
  // (error set; nothing moved as far as the server shows).
  enum class AsideMove { Moved, Absent, Failed };
  AsideMove moveAside(const std::string& target, const std::string& aside, std::string& error);
  // Whether the server file at `path` is the version `read`: its size and
  // time, and its bytes where those alone tell (the second was open when it
  // was learned, or its time is another) and may be read here.
  Proof isVersion(const std::string& path, const ServerVersion& read);
  // Judges what was moved aside for a change of `target`: the version
  // `read` (an empty folder, for `folder`) is removed; any other is moved
  // beside `target` under a conflict name, without overwrite, and the user
  // told (`removal`: the change was a removal). Stays: neither could be
  // done (unproven, no answer): it stays aside for the caller, or a later
  // listing (clearLeftovers).
  enum class Settled { Removed, KeptBeside, Stays };
  Settled settleAside(const std::string& aside, const std::string& target, const ServerVersion& read, bool folder,
                      bool removal);
  // Moves `aside` beside `target` under the first free conflict name (never
  // over anything): the path it went to, empty when it could not.
  std::string placeAsideBeside(const std::string& aside, const std::string& target);
  // A new temporary name of this client's own for an upload over `target`
  // to go to first (a server path beside the target): one no earlier
  // attempt used, so only this upload can put a file there.
  std::string flightName(const std::string& target) const;
  // The one temporary name an earlier client of this installation gave
  // every upload over `target`, known only to clear its leftovers.
  std::string earlierFlightName(const std::string& target) const;
  // The eight hexadecimal digits that mark this client's own temporaries.
  std::string ownMark() const;
  // The upload over `target`, sent to `flight` as `attempt`: what stands at
  // the target is moved aside, the temporary moved in, and what was aside
  // judged against the verdict's version. `digest` is the digest of the
  // bytes sent.
  Outcome land(const Upload& upload, const Verdict& verdict, const std::string& target, const std::string& flight,
               const ServerVersion& attempt, const std::string& digest, ServerVersion& sent, std::string& error)
      PX_EXCLUDES(_mutex);
  // Removes a temporary that is not moved over its target (best effort).
  void dropFlight(const std::string& flight);
  // An empty file this client created at `target` (an upload without
  // overwrite of nothing), as the server holds it.
  void noteOwnCreate(const std::string& target, const ServerVersion& created) PX_EXCLUDES(_mutex);
  // Whether `replaceable` is this client's own empty create at `target`;
  // the record is used up either way.
  bool takeOwnCreate(const std::string& target, const ServerVersion& replaceable) PX_EXCLUDES(_mutex);
  // Marks a name of this client's own as in use while it lives.
  class OwnNameInUse;
  void ownNameInUse(const std::string& path, bool inUse) PX_EXCLUDES(_mutex);
  // What names this client (its installation id, else the host; cache, server, profile) in its own names.
  std::string ownerText() const;
  // The private name a folder is moved aside to for its removal.
  std::string asideName(const std::string& folder);
  // The folder name a private aside name of this client's own stands for
  // (empty: not one of this client's).
  std::string asideOriginal(const std::string& name) const;

  Volume& _volume;
  FileStateTable& _files;
  mutable Platform::Mutex _mutex PX_ACQUIRED_AFTER(_files._mutex);
  // Cache path -> the server's version the copy was fetched or last sent as:
  // the durable record, which locks itself (a leaf, taken after `_mutex`).
  KnownVersions _bases;
  // Handle descriptor -> (cache path, the version it is pinned to; unknown
  // while the copy it opened is in place).
  std::map<int, std::pair<std::string, ServerVersion>> _handles PX_GUARDED_BY(_mutex);
  // Server path -> the version this client last began to send there, while
  // its answer is not known (kept only for uploads that were not answered);
  // moved with the name when the gate moves it (move). An upload by a
  // temporary is recorded at its target only once its move is not known to
  // have landed (land).
  std::map<std::string, Attempt> _attempts PX_GUARDED_BY(_mutex);
  // Server path -> the empty file this client created there, until the
  // first upload over it (noteOwnCreate).
  std::map<std::string, ServerVersion> _ownCreates PX_GUARDED_BY(_mutex);
  static constexpr size_t OWN_CREATES_KEPT = 4096;
  // Server paths of this client's own names in use now: temporaries of the
  // uploads on their way, folders moved aside for a removal that runs.
  std::multiset<std::string> _ownNamesInUse PX_GUARDED_BY(_mutex);
};

}  // namespace PxVolume
