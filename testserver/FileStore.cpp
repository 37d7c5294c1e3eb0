/*
 * Turns slash-separated server paths into entries below one root folder and reads them with lstat
 * and readdir. normalise comes first: the other helpers expect its form, which starts with a slash
 * and has no trailing slash, empty component or dot component. localPath only appends the path to
 * the root and checks nothing itself. list goes through stat for the folder and again for each
 * child, so both agree on what counts as an entry.
 */
#include "testserver/FileStore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace PxServer {

// Empty components are dropped, not refused: "//x/" yields "", "x" and "", and becomes "/x". `out`
// is written only on success.
bool FileStore::normalise(const std::string& serverPath, std::string& out) {
    if (serverPath.empty() || serverPath[0] != '/') return false;
    if (serverPath.find('\0') != std::string::npos) return false;
    std::string result;
    std::size_t pos = 1;
    while (pos <= serverPath.size()) {
        std::size_t slash = serverPath.find('/', pos);
        if (slash == std::string::npos) slash = serverPath.size();
        std::string part = serverPath.substr(pos, slash - pos);
        if (!part.empty()) {
            if (part == "." || part == "..") return false;
            result += "/" + part;
        }
        pos = slash + 1;
    }
    out = result.empty() ? "/" : result;
    return true;
}

std::string FileStore::localPath(const std::string& normalised) const {
    if (normalised == "/") return m_root;
    return m_root + normalised;
}

// Compares the whole first component, not a prefix: "/SHARED/x" has its second slash at 7, so
// `top` is "SHARED", while "/SHARED2" does not match.
bool FileStore::mayAccess(const std::string& profile, const std::string& normalised) {
    if (normalised == "/") return true;
    std::size_t slash = normalised.find('/', 1);
    std::string top = normalised.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    return top == profile || top == "EXTERNAL" || top == "SHARED";
}

bool FileStore::validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string FileStore::join(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string FileStore::parentOf(const std::string& normalised) {
    std::size_t slash = normalised.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return normalised.substr(0, slash);
}

std::string FileStore::nameOf(const std::string& normalised) {
    std::size_t slash = normalised.rfind('/');
    return slash == std::string::npos ? normalised : normalised.substr(slash + 1);
}

std::optional<EntryInfo> FileStore::stat(const std::string& normalised) const {
    struct ::stat st {};
    // Symbolic links are not followed: the data root holds real entries only.
    if (::lstat(localPath(normalised).c_str(), &st) != 0) return std::nullopt;
    // Links, pipes, sockets and devices count as absent, just like a path that does not exist.
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
    EntryInfo e;
    e.name = normalised == "/" ? std::string() : nameOf(normalised);
    e.serverPath = normalised;
    e.isDir = S_ISDIR(st.st_mode);
    e.size = e.isDir ? 0 : static_cast<std::uint64_t>(st.st_size);
    e.mtime = static_cast<std::int64_t>(st.st_mtime);
    return e;
}

std::optional<std::vector<EntryInfo>> FileStore::list(const std::string& normalised) const {
    auto self = stat(normalised);
    if (!self || !self->isDir) return std::nullopt;
    DIR* dir = ::opendir(localPath(normalised).c_str());
    if (!dir) return std::nullopt;
    std::vector<EntryInfo> out;
    while (struct dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        // An entry that disappears after readdir named it, or that is neither folder nor regular
        // file, is left out without failing the listing.
        auto e = stat(join(normalised, name));
        if (e) out.push_back(*e);
    }
    ::closedir(dir);
    // Byte order, so "B" sorts before "a".
    std::sort(out.begin(), out.end(), [](const EntryInfo& a, const EntryInfo& b) { return a.name < b.name; });
    return out;
}

}  // namespace PxServer
