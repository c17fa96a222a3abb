// Helpers for tests: scratch folders, whole files, and running a program with
// given standard input.
#ifndef TESTUTIL_TESTUTIL_H_
#define TESTUTIL_TESTUTIL_H_

#include <filesystem>
#include <string>
#include <vector>

namespace testutil {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name as text.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& data);

struct ProgramRun {
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string output;  // everything written to standard output
};

// Runs `argv` (argv[0] is the program's path, passed as given) in folder
// `cwd` with `input` as its standard input, and waits for it.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      const std::filesystem::path& cwd);

}  // namespace testutil

#endif  // TESTUTIL_TESTUTIL_H_
