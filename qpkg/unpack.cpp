// Unpack: check a package, pick and verify its payload, extract it into the
// work folder and write the version file.
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qdb/qdb.h"
#include "qio/folders.h"
#include "qio/qio.h"
#include "qpkg/format.h"
#include "qpkg/platform.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"

namespace qpkg {
namespace {

using qio::Error;
using qio::File;
using qio::Result;

const char kPayloadCopy[] = "./temp675/temp.webp";
const char kTree[] = "./temp675/temp";
const char kVersionTemplate[] = "name = 0\nversion = 0\ntext = 0\nrelease = 0\ndownload = 0";

// Today's local date as YYYYMMDD.
std::string Today() {
  std::tm local = platform::LocalTime(std::time(nullptr));
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

Error InvalidPackage() { return Error("invalid package"); }

// Whether chunk i lies within a file of `size` bytes. A declared length is
// never trusted further than that.
bool Fits(const qsc::toolbox& box, size_t i, int64_t size) {
  return box.Sizes.at(i) >= 0 && box.Positions.at(i) + qsc::kLengthField <= size &&
         box.Sizes.at(i) <= size - box.Positions.at(i) - qsc::kLengthField;
}

// The payload for any operating system first, else the one for `osnum`;
// -1 when there is neither.
int64_t Select(const std::vector<int64_t>& list, int64_t osnum) {
  for (int64_t want : {int64_t{0}, osnum}) {
    for (size_t j = 0; j < list.size(); ++j) {
      if (list[j] == want) return static_cast<int64_t>(j);
    }
  }
  return -1;
}

// Copies chunk i to the payload copy, a new file in the fresh work folder.
// The copy stays open: the signature check and the extraction both read
// this open file, so what is extracted is what was checked.
Result<File> CopyPayload(File& package, const qsc::toolbox& box, size_t i) {
  Result<File> out = qio::Open(kPayloadCopy, "n");
  if (!out.ok()) return out.err;
  Result<int64_t> moved = package.Seek(box.Positions.at(i) + qsc::kLengthField);
  if (!moved.ok()) return moved.err;
  Error copied = qio::Copy(package, out.value, box.Sizes.at(i));
  if (!copied.ok()) return copied;
  return out;
}

// Checks the signature of the payload copy. Sets `key` to the signer's
// public-key text before the check.
Error CheckSignature(const std::string& info_chunk, const std::string& sign_chunk, size_t d,
                     File& copy, int64_t size, std::string& key) {
  qdb::toolbox signs = qdb::Initqdb();
  signs.Read(sign_chunk);
  std::string signature = signs.Get(PkgKey(d)).first.Dbytes;
  key = signs.Get("public").first.Dstr;
  Result<std::string> digest = SignedDigest(info_chunk, copy, 0, size);
  if (!digest.ok()) return digest.err;
  if (!qsign::Verify(key, signature, digest.value).value) return Error("invalid sign");
  return Error();
}

// Extracts the open payload copy into the tree folder.
Error Extract(File& copy) {
  qio::MakeFolder(kTree);
  qsc::toolbox archive = qsc::Initqsc();
  archive.Chunked = true;
  Error err = archive.ReadOpen(copy);
  if (!err.ok()) return err;
  return qzip::UnzipFile(copy, archive, kTree, true);
}

// The first entry of the extracted tree in byte order of the names.
std::string FirstEntry() {
  Result<std::vector<qio::FolderEntry>> listed = qio::ListFolder(kTree);
  if (!listed.ok() || listed.value.empty()) {
    throw std::out_of_range("the payload holds no entry");
  }
  return listed.value.front().name;
}

Error WriteVersionFile(const toolbox& package, const std::string& path) {
  qdb::toolbox doc = qdb::Initqdb();
  doc.Read(kVersionTemplate);
  doc.Fix("name", package.Name);
  doc.Fix("version", package.Version);
  doc.Fix("text", package.Text);
  doc.Fix("release", package.Release);
  doc.Fix("download", package.Downdate);
  Result<std::string> text = doc.Write();
  if (!text.ok()) return text.err;
  Result<File> file = qio::Open(path, "w");
  if (!file.ok()) return file.err;
  return qio::Write(file.value, text.value).err;
}

// Chunks 0 and 1 of an indexed package, checked against the reserve.
Result<std::pair<std::string, std::string>> Documents(File& package, const qsc::toolbox& box,
                                                      int64_t size) {
  if (!Fits(box, 0, size) || !Fits(box, 1, size)) return InvalidPackage();
  Result<std::string> info = qsc::ReadChunk(package, box, 0);
  Result<std::string> signs = qsc::ReadChunk(package, box, 1);
  if (!info.ok() || !signs.ok()) return InvalidPackage();
  if (box.Reserve != qsc::Crc32hash(info.value) + qsc::Crc32hash(signs.value)) {
    return InvalidPackage();
  }
  return std::make_pair(std::move(info.value), std::move(signs.value));
}

}  // namespace

void dirinit(bool other) {
  const char* folder = other ? "./temp674" : "./temp675";
  qio::RemoveTree(folder);
  qio::MakeFolder(folder);
}

Result<std::string> toolbox::Unpack(std::string_view path, const KeyCheck& check) {
  dirinit(false);
  qsc::toolbox box = qsc::Initqsc();
  box.Chunked = true;
  Result<File> opened = qio::Open(path, "r");
  if (opened.ok()) box.ReadOpen(opened.value);  // a failed read leaves the all-zero subtype
  if (box.Subtype != "QPKG") return InvalidPackage();
  File& package = opened.value;
  Result<int64_t> size = package.FileSize();
  if (!size.ok()) return size.err;
  Result<std::pair<std::string, std::string>> documents = Documents(package, box, size.value);
  if (!documents.ok()) return documents.err;
  const auto& [info_chunk, sign_chunk] = documents.value;

  qdb::toolbox info = qdb::Initqdb();
  info.Read(info_chunk);
  Name = info.Get("name").first.Dstr;
  Version = info.Get("version").first.Dfloat;
  Text = info.Get("text").first.Dstr;
  Release = info.Get("release").first.Dstr;
  Downdate = Today();

  int64_t d = Select(Systems(info), Osnum);
  if (d < 0) return Error("OSnotsupportPKG");
  size_t chunk = static_cast<size_t>(d) + 2;
  if (!Fits(box, chunk, size.value)) return InvalidPackage();
  Result<File> copy = CopyPayload(package, box, chunk);
  if (!copy.ok()) return copy.err;
  package.Close();

  Public.clear();
  if (!sign_chunk.empty()) {
    Error err = CheckSignature(info_chunk, sign_chunk, chunk - 2, copy.value,
                               box.Sizes.at(chunk), Public);
    if (!err.ok()) return err;
  }
  if (check) {
    Error err = check(Public);
    if (!err.ok()) return err;
  }

  Error extracted = Extract(copy.value);
  if (!extracted.ok()) return extracted;
  std::string entry = qio::Abs(std::string(kTree) + "/" + FirstEntry());
  Error written = WriteVersionFile(*this, entry + std::string(kVersionFile));
  if (!written.ok()) return written;
  return entry;
}

}  // namespace qpkg
