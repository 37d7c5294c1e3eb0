// The two file times that not every system keeps: the backup time and the
// creation (birth) time of a local file, read without following a final
// symbolic link. Each returns false with errno set when the system or the
// file system does not provide that time.
#pragma once

#include <ctime>
#include <string>

namespace Platform {

bool backupTime(const std::string& path, struct timespec& out);
bool creationTime(const std::string& path, struct timespec& out);

}  // namespace Platform
