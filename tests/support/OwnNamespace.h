// Cases that need what only root may do (a mount of their own, a folder
// shown as another user's) or that root alone would escape (a file no one
// may write) run for any user in a child process with a mount namespace of
// its own, so that what they mount is seen by the child alone and goes with
// it:
//
//   EXPECT_EQ("", PxTest::inChild([&] {
//     if (auto why = PxTest::enterOwnMountNamespace(); !why.empty()) return why;
//     if (auto why = PxTest::bindReadOnly(folder); !why.empty()) return why;
//     ... the case; return "" when it held, else what went wrong
//   }));
//
// As root the namespace is a plain one; as another user the child is root
// of a user namespace of its own that maps only the user's own ids to root's
// (files of other users, root's among them, show there as the overflow user
// "nobody", also to a user who is "nobody").
// The child has one thread and gtest's assertions do not reach the parent
// from it: the body says what went wrong as text.
#pragma once

#include <functional>
#include <string>

namespace PxTest {

// Empty when a child can have the mount namespace below (as root: always
// where mounts are allowed; as another user: where the kernel lets users
// make user namespaces), else why not: a case of another user skips on a
// machine without them, as one of the volume skips without FUSE.
std::string ownNamespaceUnavailable();

// Runs `body` in a forked child; its text, or why the child said nothing (a
// crash, a hang past the hang bound).
std::string inChild(const std::function<std::string()>& body);

// In such a child: a mount namespace of its own. "" or why not.
std::string enterOwnMountNamespace();

// In that namespace: the folder or file `path` on a read-only mount (the
// kernel refuses every write to it, also root's). "" or why not.
std::string bindReadOnly(const std::string& path);

// In that namespace: `source` shown in place of `path`. "" or why not.
std::string bindOver(const std::string& source, const std::string& path);

// For a case that needs root as a whole (it mounts a file system of its
// own, it gives a file to another user) run by another user: runs the
// current test case again in a child program that is root of a user
// namespace of its own (mapped to the user) with a mount namespace of its
// own; "" when it passed there, else what it said. There, root's files and
// those of every other user show as the overflow user "nobody", and an id
// other than its own cannot be given to a file.
std::string rerunAsRootOfOwnNamespace();
// Whether this program is such a rerun.
bool inOwnUserNamespace();

}  // namespace PxTest
