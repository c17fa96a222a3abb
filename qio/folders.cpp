#include "qio/folders.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "qio/platform.h"
#include "qio/qio.h"

namespace qio {

namespace fs = std::filesystem;

std::string LexicalAbsolute(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = path.empty() ? std::filesystem::current_path(ec)
                                           : std::filesystem::absolute(NativePath(path), ec);
  if (ec) return "";
  return PathText(abs.lexically_normal());
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(SystemPath(path), ec);
}

Result<bool> Exists(const std::string& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(SystemPath(path), ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return Error::FromCode(ec, "stat", path);
  return true;
}

Error ChangeFolder(const std::string& path) {
  std::error_code ec;
  fs::current_path(NativePath(path), ec);
  if (ec) return Error::FromCode(ec, "change to folder", path);
  return Error();
}

Error RemoveTree(const std::string& path) {
  // Without its trailing "/", a link to a folder names the link, not the folder.
  std::string link = path;
  while (link.size() > 1 && link.back() == '/') link.pop_back();
  return platform::RemoveTree(link);
}

std::string NameOnDisk(const std::string& path) { return platform::NameOnDisk(path); }

Error MakeFolder(const std::string& path) {
  std::error_code ec;
  bool created = fs::create_directory(SystemPath(path), ec);
  if (!ec && !created) ec = std::make_error_code(std::errc::file_exists);
  if (ec) return Error::FromCode(ec, "mkdir", path);
  return Error();
}

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
  std::vector<FolderEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(SystemPath(path), ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    FolderEntry::Kind kind = fs::is_directory(status)      ? FolderEntry::Kind::kFolder
                             : fs::is_regular_file(status) ? FolderEntry::Kind::kFile
                                                           : FolderEntry::Kind::kOther;
    entries.push_back({PathText(it->path().filename()), kind});
  }
  if (ec) return Error::FromCode(ec, "list", path);
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace qio
