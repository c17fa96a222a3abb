/*
 * Builds the paths of a download and its state file, and gathers the same name endings, with the
 * fixed file names, into the list that package names are held against.
 */
#include "dev/files.h"

namespace dev::files {

std::string DownloadPath(std::string_view name) {
  return "./" + std::string(name) + std::string(kDownloadEnd);
}

// Takes the finished download path, not the package name: "./pkg_dwn.webp" gives
// "./pkg_dwn.webp.part.state".
std::string StatePath(std::string_view download) {
  return std::string(download) + std::string(qcom::kStateEnd);
}

qpkg::OwnNames OwnNames(std::string_view program) {
  // Names without their "./": as they stand in the folder.
  std::string known(kKnownKeys.substr(2));
  std::string work(kWorkFolder.substr(2));
  std::string temp(qio::AtomicFile::kLockedTempEnd);
  qpkg::OwnNames own;
  own.owner = kProgram;
  own.names = {known,
               known + temp,
               work,
               kUnpackLock.substr(2),
               std::string(kProgram),
               std::string(kProgramExe)};
  // Added beside the two fixed names, not in their place, so a renamed program is covered too; an
  // empty name would add an empty entry.
  if (!program.empty()) own.names.emplace_back(program);
  std::string download(kDownloadEnd);
  std::string state = download + std::string(qcom::kStateEnd);
  // Endings rather than whole names, since the part before them varies with the package.
  own.ends = {download, download + std::string(qcom::kLockEnd),
              download + std::string(qcom::kPartEnd), state, state + temp};
  return own;
}

}  // namespace dev::files
