/*
 * Finds shares by path and owner, and restores the starting data.
 */
#include "testserver/ShareState.h"

namespace PxServer {

// The pointer leads into the map, so use it only inside the `with` call that supplied the data.
ShareEntry* ShareData::shareAt(const std::string& path, const std::string& owner) {
    for (auto& s : shares)
        if (s.second.path == path && s.second.owner == owner) return &s.second;
    return nullptr;
}

void ShareState::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Also puts nextId back to 1, so ids repeat after a reset.
    m_data = ShareData();
    m_data.plugins = {
        {{"id", "viewer"}, {"name", "Document Viewer"}, {"launchurl", "/app/viewer"}},
        {{"id", "editor"}, {"name", "Text Editor"}, {"launchurl", "/app/editor"}},
    };
}

}  // namespace PxServer
