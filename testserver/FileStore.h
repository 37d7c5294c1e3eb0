// The real folders behind the file calls. A server path "/a/b/c" lives at
// <data root>/a/b/c: the first component names a top folder (a profile's own
// folder, "EXTERNAL" for network shares, "SHARED" for team folders). A path
// is taken apart into components and rebuilt; ".", "..", empty components and
// NUL bytes are refused, so no server path reaches outside the data root.
//
// Access: a profile reaches its own folder and the shared top folders
// "EXTERNAL" and "SHARED"; other profiles' folders are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace PxServer {

struct EntryInfo {
    std::string name;
    std::string serverPath;
    bool isDir = false;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // seconds since 1970
};

class FileStore {
public:
    explicit FileStore(std::string root) : m_root(std::move(root)) {}

    // Normalises a server path ("/a//b/" -> "/a/b"); false for a path with
    // ".", "..", NUL or that is not absolute.
    static bool normalise(const std::string& serverPath, std::string& out);
    // The local path of a normalised server path ("/" is the data root).
    std::string localPath(const std::string& normalised) const;
    // Whether `profile` may reach the normalised path.
    static bool mayAccess(const std::string& profile, const std::string& normalised);
    // A single path component that is safe as a name.
    static bool validName(const std::string& name);
    static std::string join(const std::string& folder, const std::string& name);
    static std::string parentOf(const std::string& normalised);
    static std::string nameOf(const std::string& normalised);

    std::optional<EntryInfo> stat(const std::string& normalised) const;
    // The entries of a folder, sorted by name; nullopt when it is no folder.
    std::optional<std::vector<EntryInfo>> list(const std::string& normalised) const;

    const std::string& root() const { return m_root; }

private:
    std::string m_root;
};

}  // namespace PxServer
