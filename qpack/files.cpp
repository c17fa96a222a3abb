#include "qpack/files.h"

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "qio/folders.h"
#include "qio/qio.h"
#include "qpack/platform.h"

namespace qpack {
namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 100;
// A temporary file is named after its destination, then this mark and
// kSuffixDigits hex digits.
constexpr std::string_view kPendingMark = ".tmp-";
constexpr int kSuffixDigits = 8;

// Random hex digits, so that names made at the same time by other runs differ.
std::string RandomSuffix() {
  std::random_device random;
  return qio::Format("%0*x", kSuffixDigits, static_cast<unsigned>(random()));
}

}  // namespace

qio::Result<Container> OpenContainer(const std::string& path) {
  if (qio::IsFolder(path)) {
    return qio::Error(path + " is a folder, not a package or folder archive");
  }
  // Opened first, so that a missing or unreadable file gets the platform's
  // own words.
  qio::Result<qio::File> file = qio::Open(path, "r");
  if (!file.ok()) return file.err;
  Container container;
  container.box = qsc::Initqsc();
  container.box.Path = path;
  container.box.Chunked = true;
  qio::Error err = container.box.ReadOpen(file.value);
  if (!err.ok() && err.kind() == qio::Error::Kind::kNotFormat) {
    return qio::Error(path + " is not a package or folder archive: it has no container header");
  }
  if (!err.ok()) return qio::Error(path + ": a damaged container: " + err.message());
  container.file = std::move(file.value);
  return container;
}

qio::Result<std::string> ReadWhole(const std::string& path) {
  qio::Result<qio::File> file = qio::Open(path, "r");
  if (!file.ok()) return file.err;
  return qio::Read(file.value, -1);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(qio::NativePath(path), ec).type() != fs::file_type::not_found && !ec;
}

qio::Error WriteNew(const std::string& path, std::string_view data, bool owner_only) {
  qio::Result<qio::File> file = platform::CreateNew(path, owner_only);
  if (!file.ok()) return file.err;
  qio::Result<std::string> rest = qio::Write(file.value, data);
  file.value.Close();
  if (!rest.ok()) {
    std::error_code ignored;
    fs::remove(qio::NativePath(path), ignored);
    return rest.err;
  }
  return qio::Error();
}

bool IsPendingName(std::string_view name) {
  size_t length = kPendingMark.size() + kSuffixDigits;
  if (name.size() <= length ||
      name.substr(name.size() - length, kPendingMark.size()) != kPendingMark) {
    return false;
  }
  std::string_view digits = name.substr(name.size() - kSuffixDigits);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

PendingFile::~PendingFile() {
  if (temp_.empty()) return;
  std::error_code ignored;
  fs::remove(qio::NativePath(temp_), ignored);
}

qio::Error PendingFile::Reserve() {
  qio::Error err;
  for (int i = 0; i < kAttempts; ++i) {
    std::string temp = destination_ + std::string(kPendingMark) + RandomSuffix();
    qio::Result<qio::File> file = platform::CreateNew(temp, false);
    if (file.ok()) {
      temp_ = temp;
      return qio::Error();
    }
    err = file.err;
  }
  return err;
}

qio::Error PendingFile::Flush() {
  // Opened for writing without emptying it: some platforms flush only what
  // a writer holds.
  qio::Result<qio::File> file = qio::Open(temp_, "a");
  if (!file.ok()) return file.err;
  return qio::Sync(file.value);
}

qio::Error PendingFile::Commit() {
  qio::Error err = qio::Replace(temp_, destination_);
  if (!err.ok()) return err;
  temp_.clear();
  return qio::Error();
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(qio::NativePath(path_), ignored);
}

qio::Error ScratchFolder::Make() {
  std::error_code ec;
  for (int i = 0; i < kAttempts; ++i) {
    std::string path = beside_ + ".scratch-" + RandomSuffix();
    if (fs::create_directory(qio::NativePath(path), ec)) {
      path_ = path + "/";
      return qio::Error();
    }
    if (ec) return qio::Error::FromCode(ec, "create folder", path);
  }
  return qio::Error("no free name for a scratch folder beside " + beside_);
}

}  // namespace qpack
