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
//
// One entry, one line: many messages carry texts that the server or the
// network chose (names, messages, certificate fields). The formatter escapes
// control characters in every message, so such a text can never start a line
// that looks like an entry of its own. A log file that stops being writable
// costs entries, never the code that logs (QuietFileChannel).
//
// A reply that never ends, or repeats itself, must not fill the log: the
// file rotates at 2 MB and keeps one older file, so a flood of lines would
// push out within seconds the history a user sends with a problem report.
// SummingChannel, in front of the formatter, writes a line that repeats the
// one before it (same source, priority and text) once and then counts it:
// the count goes out as one line when another line comes. And it keeps to
// a budget of bytes (LOG_BURST_BYTES at once, LOG_BYTES_PER_SECOND after):
// lines past it are left out and counted, and the count is written as soon
// as the budget allows. Pushing the history out takes minutes, whatever
// anyone sends. Its mutex is a leaf lock: the channels behind it take only
// their own.
#include "client/shell/App.h"

#include "client/engine/SafeName.h"
#include "client/settings/Settings.h"
#include "connector/UiText.h"
#include "platform/PrivateFiles.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quovan {
namespace Util {

namespace {

// A control character (C0, DEL, or C1 written as UTF-8) escaped: "\n",
// "\r", "\t" or "\xHH" per byte. Other bytes stay as they are.
std::string oneLine(const std::string& text) {
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  const auto hex = [&out](unsigned char c) {
    out += "\\x";
    out += HEX[c >> 4];
    out += HEX[c & 0x0f];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      hex(c);
      hex(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool needsEscaping(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) return true;
  }
  return false;
}

// Hands each entry to the file. A file that cannot be written (its folder
// removed while the program runs) costs the entry, never the caller: a log
// call must not throw into the code that logs.
class QuietFileChannel : public Poco::Channel {
public:
  explicit QuietFileChannel(Poco::AutoPtr<Poco::FileChannel> file) : m_file(std::move(file)) {}
  void open() override { m_file->open(); }
  void close() override { m_file->close(); }
  void log(const Poco::Message& message) override {
    try {
      m_file->log(message);
    } catch (const Poco::Exception&) {
    } catch (const std::exception&) {
    }
  }

private:
  Poco::AutoPtr<Poco::FileChannel> m_file;
};

// Sums up repeated lines and keeps the log to its byte budget (see above).
class SummingChannel : public Poco::Channel {
public:
  explicit SummingChannel(Poco::AutoPtr<Poco::Channel> next) : m_next(std::move(next)) {}
  void open() override { m_next->open(); }
  void close() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      flushRepeats();
    }
    m_next->close();
  }
  void log(const Poco::Message& message) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_last && message.getText() == m_last->getText() && message.getSource() == m_last->getSource() &&
        message.getPriority() == m_last->getPriority()) {
      ++m_repeats;
      return;
    }
    flushRepeats();
    m_last = std::make_unique<Poco::Message>(message);
    write(message);
  }

private:
  // Writes the line when the budget allows it, else counts it as left out.
  void write(const Poco::Message& message) {
    refill();
    const double cost = static_cast<double>(message.getText().size() + LINE_OVERHEAD);
    if (m_leftOut > 0 && m_budget >= 2 * LINE_OVERHEAD) {
      Poco::Message note(message.getSource(), std::to_string(m_leftOut) +
                                                  " log lines left out: they came faster than the log takes",
                         Poco::Message::PRIO_WARNING);
      m_leftOut = 0;
      m_budget -= 2 * LINE_OVERHEAD;
      m_next->log(note);
    }
    if (m_budget < cost) {
      ++m_leftOut;
      return;
    }
    m_budget -= cost;
    m_next->log(message);
  }
  void flushRepeats() {
    if (m_repeats == 0 || !m_last) return;
    Poco::Message note(*m_last);
    note.setText("The line before repeated " + std::to_string(m_repeats) + " more times: " +
                 m_last->getText().substr(0, 200));
    m_repeats = 0;
    write(note);
  }
  void refill() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_refilled).count();
    m_refilled = now;
    m_budget = std::min<double>(LOG_BURST_BYTES, m_budget + seconds * LOG_BYTES_PER_SECOND);
  }

  static constexpr double LOG_BURST_BYTES = 512 * 1024;
  static constexpr double LOG_BYTES_PER_SECOND = 16 * 1024;
  static constexpr std::size_t LINE_OVERHEAD = 48;  // time, thread and source of a line

  Poco::AutoPtr<Poco::Channel> m_next;
  std::mutex m_mutex;
  std::unique_ptr<Poco::Message> m_last;  // guarded by m_mutex, as all below
  std::uint64_t m_repeats = 0;
  std::uint64_t m_leftOut = 0;
  double m_budget = LOG_BURST_BYTES;
  std::chrono::steady_clock::time_point m_refilled = std::chrono::steady_clock::now();
};

// The pattern formatter, fed the message with its text on one line.
class OneLineFormatter : public Poco::PatternFormatter {
public:
  explicit OneLineFormatter(const std::string& pattern) : Poco::PatternFormatter(pattern) {}
  void format(const Poco::Message& message, std::string& text) override {
    if (!needsEscaping(message.getText())) {
      Poco::PatternFormatter::format(message, text);
      return;
    }
    Poco::Message escaped(message);
    escaped.setText(oneLine(message.getText()));
    Poco::PatternFormatter::format(escaped, text);
  }
};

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
  return logFolder() + Poco::Path::separator() + logFileBaseName(productName) + ".log";
}

std::string setupLogging(const RecordList& settings, const std::string& productName) {
  const int level = levelOf(settings);
  Poco::AutoPtr<Poco::PatternFormatter> formatter(new OneLineFormatter("%H:%M:%S:%i [%I] [%T]:%q: %t"));
  formatter->setProperty(Poco::PatternFormatter::PROP_TIMES, "local");
  Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter));
  Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel);
  file->setProperty(Poco::FileChannel::PROP_ROTATION, "2 M");
  file->setProperty(Poco::FileChannel::PROP_PURGEAGE, "2 days");
  file->setProperty(Poco::FileChannel::PROP_PURGECOUNT, "1");

  // The folder sits beside the settings database, which holds secrets:
  // owner-only like it, and never one of another user's. The product's folder
  // above it is checked first, as the database's path does: a link in its
  // place would take the log into wherever it leads. A folder that cannot be
  // used leaves the process without a log rather than without a start.
  std::string error;
  std::string product = getAppSupportFolder("Pexoria", "Wendrix");
  if (product.size() > 1 && product.back() == '/') product.pop_back();
  if (!Platform::ensureOwnFolder(product, error) || !Platform::ensureOwnFolder(logFolder(), error)) {
    return Quovan::fillText(PX_TR("The log folder %s cannot be used (%s); going on without a log"),
                            {logFolder(), error});
  }
  std::string path = getLogFilePath(productName);
  std::cout << "Log file Path=" << path << std::endl;
  const auto cannotOpen = [&path](const std::string& why) {
    return Quovan::fillText(PX_TR("The log file %s cannot be opened (%s); going on without a log"), {path, why});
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
  // in its place would hold the start until something reads it. Only a file
  // of the user's with no other name is written: a hard link would hand the
  // log to whoever owns the other name. Sending the log reads it the same way
  // (Platform::openOwnFile).
  std::string refused;
  const int fd = Platform::openOwnFile(path, O_WRONLY | O_CREAT | O_APPEND, refused);
  if (fd < 0) return cannotOpen(refused);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    refused = std::strerror(errno);
  else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
    refused = std::string("cannot be made owner-only: ") + std::strerror(errno);
  ::close(fd);
  if (!refused.empty()) return cannotOpen(refused);

  try {
    file->setProperty(Poco::FileChannel::PROP_PATH, path);
    formatting->setChannel(new QuietFileChannel(file));
    formatting->open();
    Poco::AutoPtr<Poco::Channel> summing(new SummingChannel(formatting));
    Poco::Logger::root().setChannel(summing);
    Poco::Logger::root().setLevel(level);
    Poco::Logger::setChannel("", summing);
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
