/*
 * Passes folder requests to the platform layer, which does the system-specific work. Two things
 * are done here through std::filesystem: making a path absolute and changing the working folder.
 * That folder belongs to the whole process, so changing it alters what later relative paths mean.
 */
#include "qio/folders.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "qio/platform.h"
#include "qio/qio.h"

namespace qio {

namespace fs = std::filesystem;

// Normalizes by text alone: in /home/u, "a/../b" gives "/home/u/b" even where a is a link. A
// failure gives an empty string.
std::string LexicalAbsolute(std::string_view path) {
  std::error_code ec;
  std::filesystem::path abs = path.empty() ? std::filesystem::current_path(ec)
                                           : std::filesystem::absolute(NativePath(path), ec);
  if (ec) return "";
  return PathText(abs.lexically_normal());
}

bool IsFolder(const std::string& path) { return platform::IsFolderAt(path); }

Result<bool> Exists(const std::string& path) { return platform::ExistsAt(path); }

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
  // The loop keeps the last character, so "/" stays "/" and never becomes empty.
  return platform::RemoveTree(link);
}

Error MoveFolder(const std::string& from, const std::string& to) {
  return platform::MoveFolder(from, to);
}

std::string NameOnDisk(const std::string& path) { return platform::NameOnDisk(path); }

Error MakeFolder(const std::string& path) { return platform::MakeFolderAt(path); }

Result<std::vector<FolderEntry>> ListFolder(const std::string& path) {
  Result<std::vector<FolderEntry>> entries = platform::ListEntries(path);
  if (!entries.ok()) return entries;
  // Comparing bytes puts "B" before "a".
  std::sort(entries.value.begin(), entries.value.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace qio
