// Starting other programs on behalf of the user and the session: opening a
// folder or address with the desktop's default application, forcing a FUSE
// mount off at exit, the running program's own path and the autostart entry
// that starts the client at login.
//
// No command ever goes through a shell: every program gets its arguments as
// a vector, so settings and server data never become shell syntax.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Platform {

// Starts `program` (looked up in PATH) with `args` and does not wait for it;
// a background thread reaps it. False (with `error`) when it cannot start.
bool launchDetached(const std::string& program, const std::vector<std::string>& args, std::string& error);

// The same; `onExit` (when set) is called with the program's exit status on
// the reaping thread once it has ended.
bool launchDetached(const std::string& program, const std::vector<std::string>& args, std::string& error,
                    std::function<void(int)> onExit);

// Opens a folder or a web address with the desktop's default application
// (xdg-open) with the target as its one argument. A target that begins with
// "-" is refused (it would read as an option). The outcome is not awaited.
// False (with `error`) when xdg-open is not installed or cannot start;
// `onFailure` (when set) is called on another thread with a reason when
// xdg-open ends with a failure status (nothing could open the target).
bool openWithDesktop(const std::string& target, std::string& error,
                     std::function<void(const std::string&)> onFailure = {});

// The status-bar menu's entry that opens the drive's folder after each
// mount, naming the program that shows folders as this desktop names it (a
// catalogue id).
const char* openFolderOnStartupLabel();

// Starts a lazy forced unmount of a FUSE mount point (fusermount -u -z, or
// fusermount3) and does not wait for it. For the exit handler.
void startForcedUnmount(const std::string& mountPoint);
// The same, waiting at most `waitMs` for the tool to finish; true when it
// finished with success in that time. For an end that cannot wait long.
bool forceUnmountWithin(const std::string& mountPoint, long waitMs);

// The running program's file (resolved), or empty.
std::string executableFile();

// The folder of the running program, or empty.
std::string executableFolder();

// The file an install puts among the program's resources, and only an
// install: it marks an installed program.
constexpr const char* INSTALLED_RESOURCE_MARK = "translationsdc.zip";

// Whether `exeFile` is an installed program: one whose install put its
// resources where it puts them for it, <prefix>/share/<name> beside the
// program's folder <prefix>/<folder> (any folder: bin, libexec, ...),
// recognised by INSTALLED_RESOURCE_MARK. A build folder or a copied program
// holds its resources beside the program. Start at login is offered only for
// installed programs.
bool isInstalledProgram(const std::string& exeFile);

// The folder that holds the program's resources (configuration file, custom
// data, translations archive, status-bar image, TLS files): <prefix>/share/<name>
// for an installed program; otherwise (a build folder, a copied program
// folder) the program's own folder. Empty when `exeFile` names no folder.
std::string resourceFolder(const std::string& exeFile);

// The autostart folder: $XDG_CONFIG_HOME/autostart, default
// ~/.config/autostart, without a trailing separator.
std::string autostartFolder();

// The desktop-entry text that starts `exeFile` at login. False when the
// path cannot be written in an Exec line (a line break in it).
bool autostartEntryText(const std::string& exeFile, const std::string& name, std::string& text);

}  // namespace Platform
