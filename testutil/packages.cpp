/*
 * Makes package files for tests, either by taking an existing package apart and writing it again,
 * or by laying out the bytes directly. The rewriting path reads the chunks into memory, changes
 * one and hands them to a qsc::Writer. The other two helpers go through qio, so they can produce
 * files whose size or chunk count is far beyond what a test would want to hold in memory. Failures
 * end in an exception, through Check wherever a qio::Error is at hand.
 */
#include "testutil/packages.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qsc/qsc.h"

namespace testutil {
namespace {

// A fixture that cannot be made is a fault of the test that asked for it.
void Check(const qio::Error& err) {
  if (!err.ok()) throw std::runtime_error(err.message());
}

}  // namespace

void WithPublicKey(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::string& public_pem) {
  qsc::toolbox box = qsc::Initqsc();
  box.Path = from.string();
  box.Chunked = true;
  qio::Result<qio::File> in = box.OpenIndexed();
  // Chunks 0 and 1 are used by index below, so a container with fewer than two is refused here.
  if (!in.ok() || box.Sizes.size() < 2) {
    throw std::runtime_error(from.string() + " is no package");
  }
  std::vector<std::string> chunks;
  for (size_t i = 0; i < box.Sizes.size(); ++i) {
    qio::Result<std::string> chunk = qsc::ReadChunk(in.value, box, i);
    Check(chunk.err);
    chunks.push_back(std::move(chunk.value));
  }
  qdb::toolbox signs = qdb::Initqdb();
  Check(signs.Read(chunks[1]));
  if (!signs.Fix("public", public_pem).ok()) {
    throw std::runtime_error(from.string() + " is not signed");
  }
  qio::Result<std::string> signs_text = signs.Write();
  Check(signs_text.err);
  chunks[1] = std::move(signs_text.value);
  qio::Result<qsc::Writer> out = qsc::Writer::Create(to.string(), "QPKG");
  Check(out.err);
  for (const std::string& chunk : chunks) Check(out.value.Add(chunk));
  // The reserve holds the checksums of the first two chunks in order. It is computed after
  // chunks[1] was replaced, so it matches the new signature document.
  Check(out.value.SetReserve(qsc::Crc32hash(chunks[0]) + qsc::Crc32hash(chunks[1])));
  Check(out.value.Finish());
}

namespace {

// Writes `length` bytes of `byte` to `out` in pieces of 1 MiB at most.
void WriteRepeated(qio::File& out, char byte, int64_t length) {
  std::string piece(static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 20)), byte);
  for (int64_t left = length; left > 0; left -= static_cast<int64_t>(piece.size())) {
    // The last piece is cut to what is left, and the loop subtracts the cut size, so it ends at
    // exactly 0: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    if (left < static_cast<int64_t>(piece.size())) piece.resize(static_cast<size_t>(left));
    Check(qio::Write(out, piece).err);
  }
}

}  // namespace

void WithLongPath(const std::filesystem::path& to, int64_t path_bytes) {
  // The payload: no prefix, an empty folder list (checksum 0), the path, empty
  // contents, the end mark.
  std::string archive_head = std::string(qsc::kMagic) + "qzip" + std::string(8, '\0') +
                             qsc::Encode(0, 8) + qsc::Encode(path_bytes, 8);
  std::string archive_tail = qsc::Encode(0, 8) + std::string(qsc::kEndMark);
  // The length field stands before the archive, so the size is worked out up front, path included,
  // though the path is written later.
  int64_t archive = static_cast<int64_t>(archive_head.size() + archive_tail.size()) + path_bytes;
  std::string info = "name = \"tool\"\nversion = 1.0\ntext = \"t\"\nrelease = \"r\"\npkg0 = 0\n";
  qio::Result<qio::File> out = qio::Open(to.string(), "w");
  Check(out.err);
  // After the two checksums come three chunks, each behind its 8-byte length: the info, an empty
  // signature document, and the archive, of which only the head is written here.
  Check(qio::Write(out.value, qsc::Webpbase() + std::string(qsc::kMagic) + "QPKG" +
                                  qsc::Crc32hash(info) + qsc::Crc32hash("") +
                                  qsc::Encode(static_cast<int64_t>(info.size()), 8) + info +
                                  qsc::Encode(0, 8) + qsc::Encode(archive, 8) + archive_head)
            .err);
  WriteRepeated(out.value, 'a', path_bytes);
  // Two end marks in a row: the tail's own closes the archive, the second closes the package.
  Check(qio::Write(out.value, archive_tail + std::string(qsc::kEndMark)).err);
}

void WithEmptyChunks(const std::filesystem::path& from, const std::filesystem::path& to,
                     int64_t count) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  qio::Result<qio::File> out = qio::OpenExisting(to.string());
  Check(out.err);
  qio::Result<int64_t> size = out.value.FileSize();
  Check(size.err);
  qio::Result<std::string> tail =
      qio::ReadAt(out.value, size.value - qsc::kLengthField, qsc::kLengthField);
  Check(tail.err);
  // The end mark goes behind the new chunks.
  int64_t end = tail.value == qsc::kEndMark ? size.value - qsc::kLengthField : size.value;
  Check(out.value.Seek(end).err);
  // An empty chunk is just a length field of zeros, so zeros alone make `count` of them; the first
  // overwrites the old end mark, if there was one.
  WriteRepeated(out.value, '\0', count * qsc::kLengthField);
  Check(qio::Write(out.value, qsc::kEndMark).err);
}

}  // namespace testutil
