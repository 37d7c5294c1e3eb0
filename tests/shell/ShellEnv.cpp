/*
 * Gives the shell's tests control over actions that would otherwise reach the user or end the
 * process. A Recorders object swaps its own message box, open and exit functions in and puts the
 * former ones back when destroyed. The free functions start the toolkit without a display and
 * write or read whole files.
 */
#include "ShellEnv.h"

#include <wx/app.h>
#include <wx/init.h>

#include <fstream>
#include <sstream>

namespace ShellTest {

Recorders::Recorders() {
  m_oldBox = setMessageBoxFunction([this](const wxString& message, const wxString& caption, long style) {
    boxes.push_back({message.utf8_string(), caption.utf8_string(), style});
    if (answers.empty()) return static_cast<int>(wxOK);
    int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  });
  m_oldOpen = setOpenFunction([this](const std::string& target) { opened.push_back(target); });
  m_oldExit = setExitFunction([](int status) { throw ProcessExit{status}; });
}

Recorders::~Recorders() {
  // Each object puts back what it found, so nested recorders must end in reverse order of
  // creation.
  setMessageBoxFunction(m_oldBox);
  setOpenFunction(m_oldOpen);
  setExitFunction(m_oldExit);
}

void startConsoleToolkit() {
  static bool started = [] {
    wxApp::SetInstance(new wxAppConsole);
    // Static, so the arguments outlive this call for a toolkit that goes on running.
    static int argc = 1;
    static char name[] = "shelltest";
    static char* argv[] = {name, nullptr};
    return wxEntryStart(argc, argv);
  }();
  (void)started;
}

void writeRecords(const std::string& path, const std::vector<std::map<std::string, std::string>>& records) {
  std::ofstream out(path, std::ios::trunc);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>\n";
  for (const auto& rec : records) {
    out << "<config>";
    for (const auto& kv : rec) out << "<" << kv.first << ">" << kv.second << "</" << kv.first << ">";
    out << "</config>\n";
  }
  out << "</settings>\n";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ShellTest
