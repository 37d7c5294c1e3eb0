// The process's one log file: the root logger with a pattern formatter and a
// rotating file channel, set up once at start-up before anything logs.
//
// Design. The channel and the level are given to the root logger and to
// every logger that already exists (Poco::Logger::setChannel / setLevel on
// the empty name reach all of them), so a logger that some code touched
// before the set-up still writes into the file. The level comes from the
// configuration file alone and is fixed for the life of the process. A log
// that cannot be opened is no reason not to start: the set-up says why and
// start-up tells the user once.
#include "client/shell/App.h"

#include "client/settings/Settings.h"
#include "platform/PrivateFiles.h"

#include <Poco/AutoPtr.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Path.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Timestamp.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quovan {
namespace Util {

namespace {

int levelOf(const RecordList& settings) {
  std::string level = "trace";
  if (!settings.empty() && settings[0]) {
    auto it = settings[0]->find("loglevel");
    if (it != settings[0]->end()) level = it->second;
  }
  if (level == "trace") return Poco::Message::PRIO_TRACE;
  if (level == "debug") return Poco::Message::PRIO_DEBUG;
  return Poco::Message::PRIO_INFORMATION;
}

std::string logFolder() { return getAppSupportFolder("Pexoria", "Wendrix") + "data"; }

}  // namespace

std::string getLogFilePath(const std::string& productName) {
  std::string name;
  for (char c : productName)
    if (c != ' ') name += c;
  return logFolder() + Poco::Path::separator() + name + ".log";
}

std::string setupLogging(const RecordList& settings, const std::string& productName) {
  const int level = levelOf(settings);
  Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter("%H:%M:%S:%i [%I] [%T]:%q: %t"));
  formatter->setProperty(Poco::PatternFormatter::PROP_TIMES, "local");
  Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter));
  Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
  file->setProperty(Poco::FileChannel::PROP_ROTATION, "2 M");
  file->setProperty(Poco::FileChannel::PROP_PURGEAGE, "2 days");
  file->setProperty(Poco::FileChannel::PROP_PURGECOUNT, "1");

  // The folder sits beside the settings database, which holds secrets:
  // created owner-only like it. A folder that cannot be made leaves the
  // process without a log rather than without a start.
  std::string error;
  if (!Platform::createPrivateFolders(logFolder(), error)) {
    return "The log folder " + logFolder() + " cannot be created (" + error + "); going on without a log";
  }
  std::string path = getLogFilePath(productName);
  std::cout << "Log file Path=" << path << std::endl;
  const auto cannotOpen = [&path](const std::string& why) {
    return "The log file " + path + " cannot be opened (" + why + "); going on without a log";
  };

  try {
    Poco::Path absolute(path);
    absolute.makeAbsolute();
    path = absolute.toString();
  } catch (const Poco::Exception& e) {
    return cannotOpen(e.displayText());
  }

  // The log names the user's files: readable by the user alone, also when an
  // earlier version left it open to others. Never through a symbolic link:
  // whatever it points at is not ours to write. Not blocking either: a pipe
  // in its place would hold the start until something reads it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return cannotOpen(errno == ELOOP ? "a symbolic link stands in its place" : std::strerror(errno));
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) ::fchmod(fd, 0600);
  ::close(fd);
  if (!regular) return cannotOpen("it is not a regular file");

  try {
    file->setProperty(Poco::FileChannel::PROP_PATH, path);
    formatting->setChannel(file);
    formatting->open();
    Poco::Logger::root().setChannel(formatting);
    Poco::Logger::root().setLevel(level);
    Poco::Logger::setChannel("", formatting);
    Poco::Logger::setLevel("", level);
    Poco::Logger& root = Poco::Logger::get("root");
    root.information("*********** " + productName + " LOG **********");
    root.information("Date :  " + Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%d %H:%M:%S"));
  } catch (const Poco::Exception& e) {
    return cannotOpen(e.displayText());
  } catch (const std::exception& e) {
    return cannotOpen(e.what());
  }
  return std::string();
}

std::wstring toUTF16String(const std::string& utf8) {
  wxString s = wxString::FromUTF8(utf8.data(), utf8.size());
  return s.ToStdWstring();
}

std::string getUserHomePath() {
  std::string home = Poco::Path::home();
  if (!home.empty() && home.back() == '/') home.pop_back();
  return home;
}

}  // namespace Util
}  // namespace Quovan
