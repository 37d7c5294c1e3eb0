// A file kept open by another program, as a shell does with `exec 3>>FILE`:
// the program opens the file for appending, writes its first bytes and then
// keeps it open until the test lets it go on; it then writes once more and
// ends. The constructor returns once the file is held (or the program could
// not hold it: held() is false).
//
//   PxTest::HeldFile file(mountPoint + "/My Files/held.txt", "kept");
//   ASSERT_TRUE(file.held());
//   ... unmount ...
//   EXPECT_FALSE(file.writeAgain());   // the volume is gone for it
#pragma once

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <memory>
#include <string>

namespace PxTest {

class HeldFile {
 public:
  HeldFile(const std::string& path, const std::string& firstBytes);
  // Lets the program go on (once), if the test did not.
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return m_held; }
  // Lets the program write once more through the descriptor it held, and
  // waits for its end; whether that write went through.
  bool writeAgain();

 private:
  Poco::Pipe m_in, m_out;
  std::unique_ptr<Poco::ProcessHandle> m_handle;
  bool m_held = false;
  bool m_ended = false;
  bool m_wrote = false;
};

}  // namespace PxTest
