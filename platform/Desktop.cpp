#include "platform/Desktop.h"

#include "platform/Paths.h"
#include "platform/TextMark.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Process.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

bool launchDetached(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  return launchDetached(program, args, error, {});
}

bool launchDetached(const std::string& program, const std::vector<std::string>& args, std::string& error,
                    std::function<void(int)> onExit) {
  try {
    auto handle = std::make_shared<Poco::ProcessHandle>(Poco::Process::launch(program, args));
    // Reap the child whenever it ends so it leaves no zombie behind.
    std::thread([handle, onExit] {
      int status = -1;
      try {
        status = handle->wait();
      } catch (...) {
      }
      if (onExit) onExit(status);
    }).detach();
    return true;
  } catch (const Poco::Exception& e) {
    error = e.displayText();
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

namespace {
bool inPath(const std::string& program);
}  // namespace

bool openWithDesktop(const std::string& target, std::string& error,
                     std::function<void(const std::string&)> onFailure) {
  if (target.empty() || target[0] == '-') {
    error = "refusing to open \"" + target + "\"";
    return false;
  }
  // A missing program would only show as the child's exit status.
  if (!inPath("xdg-open")) {
    error = PX_PLATFORM_TR("xdg-open is not installed (package xdg-utils)");
    return false;
  }
  std::function<void(int)> onExit;
  if (onFailure) {
    onExit = [onFailure](int status) {
      if (status != 0) onFailure(fillText(PX_PLATFORM_TR("xdg-open ended with status %s"), {std::to_string(status)}));
    };
  }
  return launchDetached("xdg-open", {target}, error, onExit);
}

namespace {
bool inPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  std::string::size_type start = 0;
  while (start <= list.size()) {
    std::string::size_type end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The lazy unmount of a FUSE mount point by its user's tool.
bool launchLazyUnmount(const std::string& mountPoint, std::string& error,
                       std::function<void(int)> onEnd = nullptr) {
  const char* tool = inPath("fusermount") ? "fusermount" : "fusermount3";
  return launchDetached(tool, {"-u", "-z", "--", mountPoint}, error, std::move(onEnd));
}
}  // namespace

void startForcedUnmount(const std::string& mountPoint) {
  if (mountPoint.empty()) return;
  std::string error;
  launchLazyUnmount(mountPoint, error);
}

bool forceUnmountWithin(const std::string& mountPoint, long waitMs) {
  if (mountPoint.empty()) return false;
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int status = -1;
  };
  auto outcome = std::make_shared<Outcome>();
  std::string error;
  if (!launchLazyUnmount(mountPoint, error, [outcome](int status) {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->done = true;
        outcome->status = status;
        outcome->ended.notify_all();
      }))
    return false;
  std::unique_lock<std::mutex> lock(outcome->mutex);
  outcome->ended.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return outcome->done; });
  return outcome->done && outcome->status == 0;
}

std::string executableFile() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string executableFolder() {
  std::string file = executableFile();
  std::string::size_type slash = file.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : file.substr(0, slash);
}

const char* openFolderOnStartupLabel() {
#if defined(__APPLE__)
  return PX_PLATFORM_TR("Open Finder Window on Startup");
#else
  return PX_PLATFORM_TR("Open File Manager on Startup");
#endif
}

namespace {

// The folder an install puts the program's resources in: <prefix>/share/<name>
// for the program <prefix>/<folder>/<name>. Empty when `exeFile` has no such
// place.
std::string installedResources(const std::string& exeFile) {
  const std::string::size_type slash = exeFile.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  const std::string name = exeFile.substr(slash + 1);
  const std::string folder = exeFile.substr(0, slash);
  const std::string::size_type up = folder.rfind('/');
  if (name.empty() || up == std::string::npos) return std::string();
  return folder.substr(0, up) + "/share/" + name;
}

}  // namespace

bool isInstalledProgram(const std::string& exeFile) {
  // Only an install puts the translations archive there, beside the rest of
  // the program's resources; a build folder or a copied program has them
  // beside the program.
  const std::string resources = installedResources(exeFile);
  struct stat st {};
  return !resources.empty() && ::stat((resources + "/" + INSTALLED_RESOURCE_MARK).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

std::string resourceFolder(const std::string& exeFile) {
  std::string::size_type slash = exeFile.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (isInstalledProgram(exeFile)) return installedResources(exeFile);
  return slash == 0 ? std::string("/") : exeFile.substr(0, slash);
}

std::string autostartFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = (xdg && xdg[0] == '/') ? std::string(xdg) : homeFolder() + "/.config";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/autostart";
}

bool autostartEntryText(const std::string& exeFile, const std::string& name, std::string& text) {
  if (exeFile.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n") != std::string::npos)
    return false;
  // Exec: the path as one quoted argument. Inside the quotes the characters
  // ", `, $ and backslash take a backslash; a string value then doubles every
  // backslash, and a
  // literal % is written %%.
  std::string quoted = "\"";
  for (char c : exeFile) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";  // the quoting backslash, itself escaped
    } else if (c == '\\') {
      quoted += "\\\\\\";  // three, then the character: four in all
    } else if (c == '%') {
      quoted += '%';
    }
    quoted += c;
  }
  quoted += '"';
  text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + quoted +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return true;
}

}  // namespace Platform
