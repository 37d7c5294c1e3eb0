// The sharing state of the test server: shares (id, path, owner, name,
// password, the four public-access switches, the users and groups with access
// and their four access flags), the directory's groups, favourite lists with
// their entries, access-control entries per path and the plug-in list.
// Handlers and the control interface reach the data only through `with`,
// which runs a function on it under the one lock.
//
// Lock order: ShareState::m_mutex is a leaf lock; nothing else (in particular
// not State::m_mutex) is taken while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace PxServer {

struct ShareAccess {
    std::string download = "1", share = "0", sync = "1", write = "0";
};

struct ShareEntry {
    std::string id, path, owner, name, password, token;
    // allowpublicaccess, allowpublicupload, allowpublicviewonly, allowpublicuploadonly
    std::int64_t publicSwitches[4] = {0, 0, 0, 0};
    std::map<std::string, ShareAccess> users;   // profile name -> access
    std::map<std::string, ShareAccess> groups;  // group id -> access
};

struct GroupEntry {
    std::string id, name;
    std::vector<std::string> members;
};

struct FavoriteList {
    std::string id, owner, type, name;
    std::vector<std::vector<std::pair<std::string, std::string>>> entries;
};

struct ShareData {
    std::map<std::string, ShareEntry> shares;   // by id
    std::map<std::string, GroupEntry> groups;   // by id
    std::map<std::string, FavoriteList> favorites;  // by id
    std::map<std::string, std::vector<std::vector<std::pair<std::string, std::string>>>> acls;  // by path
    std::vector<std::vector<std::pair<std::string, std::string>>> plugins;
    std::uint64_t nextId = 1;  // shares, groups, lists and ACL entries share one counter

    std::string newId() { return std::to_string(nextId++); }
    // The share of `owner` at `path`, nullptr when none.
    ShareEntry* shareAt(const std::string& path, const std::string& owner);
};

class ShareState {
public:
    ShareState() { reset(); }

    // Back to the start: no shares, groups, lists or ACLs; two plug-ins.
    void reset();

    template <class F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return f(m_data);
    }

private:
    std::mutex m_mutex;
    ShareData m_data;  // guarded by m_mutex
};

}  // namespace PxServer
