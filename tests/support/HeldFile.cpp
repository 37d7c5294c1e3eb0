/*
 * Runs a shell that holds the file on descriptor 3 and talks over two pipes: it answers "held",
 * blocks in read, and once told "go" tries a second write and reports the result.
 */
#include "support/HeldFile.h"

#include "support/EndChild.h"

#include <Poco/PipeStream.h>

namespace PxTest {

HeldFile::HeldFile(const std::string& path, const std::string& firstBytes) {
  m_handle = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(
      "/bin/sh",
      {"-c",
       "exec 3>>\"$0\" && printf %s \"$1\" >&3 && echo held; read go; "
       "if printf again >&3 2>/dev/null; then echo wrote; else echo failed; fi",
       path, firstBytes},
      &m_in, &m_out, nullptr));
  Poco::PipeInputStream from(m_out);
  std::string line;
  m_held = std::getline(from, line) && line == "held";
  if (!m_held) writeAgain();
}

HeldFile::~HeldFile() { writeAgain(); }

bool HeldFile::writeAgain() {
  // Later calls, the destructor's included, get the first result and leave the pipes alone.
  if (m_ended) return m_wrote;
  m_ended = true;
  m_in.writeBytes("go\n", 3);
  m_in.close(Poco::Pipe::CLOSE_WRITE);
  // The constructor's stream cannot have swallowed this answer: the shell prints it only after
  // reading "go".
  Poco::PipeInputStream from(m_out);
  std::string line;
  m_wrote = std::getline(from, line) && line == "wrote";
  PxTest::awaitExit(m_handle->id(), "the program holding the file");
  return m_wrote;
}

}  // namespace PxTest
