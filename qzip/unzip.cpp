#include <stdexcept>
#include <string>

#include "qio/folders.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "qzip/entry.h"
#include "qzip/format.h"
#include "qzip/qzip.h"

namespace qzip {
namespace {

using qio::Error;
using qio::File;
using qio::Result;

// The path of file i, read whole once its length passes.
Result<std::string> ReadPath(File& archive, const qsc::toolbox& box, int64_t i) {
  size_t path_chunk = static_cast<size_t>(PathChunk(i));
  Error err = CheckPathLength(box.Sizes.at(path_chunk));
  if (!err.ok()) return err;
  return qsc::ReadChunk(archive, box, path_chunk);
}

// Every path is checked, together with the folders, before anything is
// made.
Error CheckAllPaths(File& archive, const qsc::toolbox& box, const std::string& folder_list) {
  PathCheck paths(HostRules());
  Error err = paths.AddFolderList(folder_list);
  int64_t files = FileCount(static_cast<int64_t>(box.Positions.size()));
  for (int64_t i = 0; err.ok() && i < files; ++i) {
    Result<std::string> path = ReadPath(archive, box, i);
    err = path.ok() ? paths.Add(path.value) : path.err;
  }
  return err;
}

Error ExtractFile(File& archive, const qsc::toolbox& box, int64_t i, const std::string& target) {
  Result<std::string> path = ReadPath(archive, box, i);
  if (!path.ok()) return path.err;
  Result<File> out = MakeFile(target, path.value);
  if (!out.ok()) return out.err;
  return qsc::CopyChunk(archive, box, static_cast<size_t>(ContentsChunk(i)), out.value);
}

Error Extract(File& file, const qsc::toolbox& box, const std::string& folder, bool check) {
  if (box.Positions.empty()) throw std::out_of_range("the archive has no chunk");
  // Nothing is read whole past its limit.
  Error refused = CheckFolderListLength(box.Sizes[0]);
  if (!refused.ok()) return refused;
  Result<std::string> folder_list = qsc::ReadChunk(file, box, 0);
  if (!folder_list.ok()) return folder_list.err;
  if (check) {
    int64_t chunks = static_cast<int64_t>(box.Positions.size());
    Error err = CheckArchive({box.Subtype, box.Reserve, folder_list.value, chunks});
    if (!err.ok()) return err;
  }
  Error err = CheckAllPaths(file, box, folder_list.value);
  if (!err.ok()) return err;
  err = MakeFolders(folder, folder_list.value);
  if (!err.ok()) return err;
  int64_t files = FileCount(static_cast<int64_t>(box.Positions.size()));
  for (int64_t i = 0; i < files; ++i) {
    err = ExtractFile(file, box, i, folder);
    if (!err.ok()) return err;
  }
  return Error();
}

}  // namespace

Error Unzip(std::string_view archive, std::string_view target, bool check) {
  Result<std::string> folder = PrepareTarget(target);
  if (!folder.ok()) return folder.err;
  qsc::toolbox box = qsc::Initqsc();
  box.Path = std::string(archive);
  box.Chunked = true;
  Result<File> opened = box.OpenIndexed();
  if (!opened.ok()) return opened.err;
  return Extract(opened.value, box, folder.value, check);
}

}  // namespace qzip
