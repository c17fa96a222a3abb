#include <stdexcept>
#include <string>

#include "qio/folders.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "qzip/entry.h"
#include "qzip/qzip.h"

namespace qzip {
namespace {

using qio::Error;
using qio::File;
using qio::Result;

Error CheckArchive(const qsc::toolbox& box, const std::string& folder_list) {
  if (box.Subtype != "qzip") return Error("InvalidQZIP");
  if (box.Reserve.substr(0, 4) != qsc::Crc32hash(folder_list)) return Error("InvalidCRC");
  if (box.Positions.size() % 2 == 0) return Error("InvalidChunk");
  return Error();
}

// Writes file `i`: its path is chunk 2i + 1, its contents chunk 2i + 2.
Error ExtractFile(File& archive, const qsc::toolbox& box, size_t i, const std::string& target) {
  Error err = CheckPathLength(box.Sizes.at(2 * i + 1));
  if (!err.ok()) return err;
  Result<std::string> path = qsc::ReadChunk(archive, box, 2 * i + 1);
  if (!path.ok()) return path.err;
  err = CheckEntry(path.value);
  if (!err.ok()) return err;
  Result<File> out = qio::Open(target + EntryPath(path.value), "w");
  if (!out.ok()) return out.err;
  return qsc::CopyChunk(archive, box, 2 * i + 2, out.value);
}

Error Extract(File& file, const qsc::toolbox& box, const std::string& folder, bool check) {
  if (box.Positions.empty()) throw std::out_of_range("the archive has no chunk");
  // Nothing is read whole past its limit.
  Error refused = CheckFolderListLength(box.Sizes[0]);
  if (!refused.ok()) return refused;
  Result<std::string> folder_list = qsc::ReadChunk(file, box, 0);
  if (!folder_list.ok()) return folder_list.err;
  if (check) {
    Error err = CheckArchive(box, folder_list.value);
    if (!err.ok()) return err;
  }
  Error err = MakeFolders(folder, folder_list.value);
  if (!err.ok()) return err;
  size_t files = (box.Positions.size() - 1) / 2;
  for (size_t i = 0; i < files; ++i) {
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
