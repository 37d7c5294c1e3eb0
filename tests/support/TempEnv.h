// Temp folders and a hermetic environment for tests.
//
//   PxTest::TempDir dir;              // fresh folder, removed with its contents
//   PxTest::TempEnv env;              // HOME, XDG_DATA_HOME, XDG_CONFIG_HOME
//                                     // point into a fresh folder until destroyed
#pragma once

#include <map>
#include <optional>
#include <string>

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

class TempEnv {
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::string& root() const { return m_dir.path(); }
    std::string home() const { return m_dir.path() + "/home"; }
    std::string dataHome() const { return m_dir.path() + "/data"; }
    std::string configHome() const { return m_dir.path() + "/config"; }
    // Sets (or with nullopt unsets) a further variable, restored at the end.
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    TempDir m_dir;
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Reads a whole file; throws std::runtime_error when it cannot.
std::string readWholeFile(const std::string& path);
// Writes a whole file; throws std::runtime_error when it cannot.
void writeWholeFile(const std::string& path, const std::string& content);

}  // namespace PxTest
