/*
 * The part of the test helpers that is the same on every system; starting programs and making
 * scratch folders is left to the platform's own functions. RunProgram passes standard input and
 * output through files with WriteFile and ReadFile, and polls the function that KillCondition
 * builds while the program runs.
 */
#include "testutil/testutil.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

std::function<bool()> KillCondition(const RunOptions& options,
                                    const std::filesystem::path& errors) {
  if (options.kill_once_errors_hold.empty()) return options.kill_when;
  // `options` is held by reference and must outlive the returned function; `errors` is copied. The
  // file is read anew at each poll, and may not exist yet at the first ones.
  return [&options, errors] {
    if (options.kill_when && options.kill_when()) return true;
    std::error_code missing;
    return std::filesystem::exists(errors, missing) &&
           ReadFile(errors).find(options.kill_once_errors_hold) != std::string::npos;
  };
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::map<std::string, std::string> Snapshot(const std::filesystem::path& root,
                                            const std::filesystem::path& skip) {
  std::map<std::string, std::string> entries;
  std::filesystem::path skipped = skip.empty() ? std::filesystem::path() : root / skip;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::filesystem::directory_entry& entry = *it;
    if (!skipped.empty() && entry.path() == skipped) {
      // Only the entry itself compares equal to `skipped`, so without this its children would
      // still be listed.
      it.disable_recursion_pending();
      continue;
    }
    std::u8string utf8 = entry.path().lexically_relative(root).generic_u8string();
    std::string name(utf8.begin(), utf8.end());
    // Links are asked about first, because the two checks below follow them and would report the
    // target instead.
    if (entry.is_symlink()) {
      entries[name] = "<link>";
    } else if (entry.is_directory()) {
      entries[name] = "<folder>";
    } else if (entry.is_regular_file()) {
      entries[name] = ReadFile(entry.path());
    } else {
      entries[name] = "<other>";  // a pipe or a device would block or never end
    }
  }
  return entries;
}

void ClearProxies() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    UnsetEnv(name);
  }
}

ProgramFolder::ProgramFolder(const std::filesystem::path& program)
    : program_(dir_.path() / program.filename()) {
  // The returned path can be dropped: program_ already carries the program's own extension, so a
  // copy gets no other name.
  PlaceProgram(program, program_);
}

ProgramRun ProgramFolder::Run(std::vector<std::string> args, const std::filesystem::path& cwd,
                              const std::string& input, const RunOptions& options) const {
  args.insert(args.begin(), program_.string());
  return RunProgram(args, input, cwd, options);
}

}  // namespace testutil
