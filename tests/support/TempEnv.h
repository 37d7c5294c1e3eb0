// Temp folders and a hermetic environment for tests.
//
//   PxTest::TempDir dir;              // fresh folder, removed with its contents
//   PxTest::ScopedEnv e("USER", "x"); // sets (nullptr: unsets) a variable for a scope
//   PxTest::TempEnv env;              // HOME, XDG_DATA_HOME, XDG_CONFIG_HOME
//                                     // point into a fresh folder until destroyed
//   env.enterFolder("work");          // ... and the working directory, if asked
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace PxTest {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "pxtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string m_path;
};

// Sets or unsets one environment variable; the previous state comes back when
// the object goes.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

class TempEnv {
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::string& root() const { return m_dir.path(); }
    // root() + "/" + name
    std::string file(const std::string& name) const { return m_dir.file(name); }
    std::string home() const { return m_dir.path() + "/home"; }
    std::string dataHome() const { return m_dir.path() + "/data"; }
    std::string configHome() const { return m_dir.path() + "/config"; }
    // Writes file(name) whole and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    // Sets (or with nullopt unsets) a further variable, restored at the end.
    void set(const std::string& name, const std::optional<std::string>& value);
    // Creates file(name) as a folder and makes it the working directory until
    // the end; returns its path.
    std::string enterFolder(const std::string& name);

private:
    TempDir m_dir;
    std::vector<std::unique_ptr<ScopedEnv>> m_vars;  // restored last set first
    std::string m_oldCwd;
};

// Reads a whole file; throws std::runtime_error when it cannot.
std::string readWholeFile(const std::string& path);
// Writes a whole file; throws std::runtime_error when it cannot.
void writeWholeFile(const std::string& path, const std::string& content);
// How often `part` stands in `text` (overlapping places counted).
int occurrences(const std::string& text, const std::string& part);

}  // namespace PxTest
