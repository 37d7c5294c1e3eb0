// Start at login: the desktop's autostart entry for the client. Its presence
// is the setting; nothing else stores it. The entry is written only when the
// client runs as an installed program (a build tree has nothing stable to
// start), with mode 0644 set on the open descriptor (no chmod tool), as
// desktop entries are: readable by all, written by the user alone, whatever
// the process's file-creation mask.
#include "client/shell/App.h"

#include "connector/UiText.h"
#include "platform/Desktop.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The application's fixed reverse-DNS label; also the entry's file name.
const char* const AUTOSTART_LABEL = "com.pexoria.wendrix";

Poco::Logger& logger() { return Poco::Logger::get("pxwendrix"); }

std::string entryName() { return std::string(AUTOSTART_LABEL) + ".desktop"; }
std::string entryPath() { return Platform::autostartFolder() + "/" + entryName(); }

// Writes the whole text through a descriptor that cannot follow a link
// planted at the entry's name; replaces earlier content.
bool writeEntry(const std::string& path, const std::string& text, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (!ok) error = std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  return ok;
}

}  // namespace

bool GetRunOnStartup() {
  bool result = false;
  try {
    std::string path = entryPath();
    logger().information("GetRunOnStartup Checking for startup file " + path);
    struct stat st {};
    result = ::lstat(path.c_str(), &st) == 0;
  } catch (...) {
    logger().error("GetRunOnStartup Exception setting up auto startup! ");
    result = false;
  }
  logger().information(std::string("GetRunOnStartup Startup = ") + (result ? "1" : "0"));
  return result;
}

bool SetRunOnStartup(bool enable, std::string* why) {
  return SetRunOnStartupOf(Platform::executableFile(), enable, why);
}

bool SetRunOnStartupOf(const std::string& exe, bool enable, std::string* why) {
  auto tell = [why](const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  };
  logger().information(std::string("SetRunOnStartup Run at startup = ") + (enable ? "1" : "0"));
  const std::string folder = Platform::autostartFolder();
  if (!enable) {
    logger().information("SetRunOnStartup Using LaunchAgents Path " + folder);
    try {
      if (Poco::File(folder).exists()) {
        Poco::File(entryPath()).remove(false);
        logger().information("SetRunOnStartup Removed " + entryPath());
      }
    } catch (const Poco::Exception& e) {
      logger().error("SetRunOnStartup Exception setting up auto start! ");
      return tell(Quovan::fillText(PX_TR("The autostart entry %s could not be removed (%s)."),
                                   {entryPath(), e.displayText()}));
    }
    return true;
  }

  if (exe.empty()) {
    logger().information("SetRunOnStartup Could not detect app bundle path. Cannot set auto start config.");
    return tell(PX_TR("The program's own path is unknown, so it cannot be started at login."));
  }
  const std::string program = Platform::isInstalledProgram(exe) ? exe : std::string();
  logger().information("Using fullAppPath " + program);
  if (program.empty()) {
    // A build folder moves and goes away with the next clean build; only an
    // installed program (cmake --install) is something to start at login.
    return tell(Quovan::fillText(
        PX_TR("Run at Startup works only for the installed program; this copy runs from %s, outside an installation."),
        {exe}));
  }

  try {
    logger().information("SetRunOnStartup Using LaunchAgents Path " + folder);
    Poco::File dir(folder);
    try {
      if (!dir.exists()) dir.createDirectories();
    } catch (const Poco::Exception& e) {
      logger().error("SetRunOnStartup Failed to create " + folder + " : " + e.displayText());
      return tell(Quovan::fillText(PX_TR("The autostart folder %s could not be created (%s)."),
                                   {folder, e.displayText()}));
    }
    if (!dir.exists()) {
      logger().error("SetRunOnStartup Failed to create " + entryName() + " at " + folder +
                     " because launch agents path doesn't exist ");
      return tell(Quovan::fillText(PX_TR("The autostart folder %s could not be created."), {folder}));
    }
    std::string text;
    std::string error;
    if (!Platform::autostartEntryText(program, "Wendrix", text) || !writeEntry(entryPath(), text, error)) {
      logger().error("SetRunOnStartup Failed to create " + entryName() + " at " + folder +
                     (error.empty() ? std::string() : " : " + error));
      return tell(error.empty() ? Quovan::fillText(PX_TR("The autostart entry could not be written in %s."), {folder})
                                : Quovan::fillText(PX_TR("The autostart entry could not be written in %s (%s)."),
                                                   {folder, error}));
    }
    logger().information("SetRunOnStartup Created " + entryPath());
  } catch (const Poco::Exception& e) {
    logger().error("SetRunOnStartup Exception setting up auto start config ");
    return tell(Quovan::fillText(PX_TR("The autostart entry could not be written in %s (%s)."),
                                 {folder, e.displayText()}));
  }
  return true;
}
