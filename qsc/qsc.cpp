#include "qsc/qsc.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>


namespace qsc {
namespace {

using qio::Error;
using qio::File;
using qio::Result;

struct ChunkIndex {
  std::vector<int64_t> positions;
  std::vector<int64_t> sizes;
};

// The length fields of a walk, read through a window of the file so that
// many small chunks cost few platform calls, while a field behind a large
// chunk costs a read of its 8 bytes only; the file position is left alone.
class LengthFields {
 public:
  explicit LengthFields(File& file) : file_(file) {}

  // The 8-byte length field at `at`, which lies before the file's end, behind
  // a chunk of `before` bytes.
  Result<std::string_view> At(int64_t at, int64_t before) {
    if (at < start_ || at + kLengthField > start_ + static_cast<int64_t>(window_.size())) {
      int64_t want = before < kSmall ? kWindow : kLengthField;
      Result<std::string> read = qio::ReadAt(file_, at, want);
      if (!read.ok()) return read.err;
      window_ = std::move(read.value);
      start_ = at;
      if (window_.size() < kLengthField) {
        // the file shrank under us
        return Error(qio::Format("chunk at offset %lld is cut short", static_cast<long long>(at)));
      }
    }
    return std::string_view(window_).substr(static_cast<size_t>(at - start_), kLengthField);
  }

 private:
  static constexpr int64_t kWindow = 64 << 10;
  static constexpr int64_t kSmall = 4 << 10;
  File& file_;
  int64_t start_ = 0;
  std::string window_;
};

// Walks the length fields from `at` to the end mark or to where fewer than 8
// bytes are left, never reading chunk data. A length is checked against the
// file size before it is trusted, so a hostile length never sizes anything
// and the walk always moves forward.
Result<ChunkIndex> IndexChunks(File& file, int64_t at, int64_t size) {
  ChunkIndex index;
  LengthFields fields(file);
  while (at <= size - kLengthField) {
    Result<std::string_view> field = fields.At(at, index.sizes.empty() ? 0 : index.sizes.back());
    if (!field.ok()) return field.err;
    if (field.value == kEndMark) break;
    int64_t length = Decode(field.value);
    Error refused = CheckChunk(at, length, size, static_cast<int64_t>(index.sizes.size()));
    if (!refused.ok()) return refused;
    index.positions.push_back(at);
    index.sizes.push_back(length);
    at += kLengthField + length;
  }
  return index;
}

}  // namespace

Error CheckChunk(int64_t at, int64_t length, int64_t size, int64_t index) {
  std::string what;
  if (length < 0) {
    what = "has a negative length";
  } else if (length > size - at - kLengthField) {
    what = "runs past the end of the file";
  } else if (index >= kChunkLimit) {
    what = qio::Format("is one too many: a container holds at most %lld chunks",
                       static_cast<long long>(kChunkLimit));
  } else {
    return Error();
  }
  return Error(qio::Format("chunk at offset %lld ", static_cast<long long>(at)) + what);
}

toolbox Initqsc() {
  toolbox box;
  box.Prehead = Webpbase();
  box.Magic = std::string(kMagic);
  box.Subtype = std::string(4, '\0');
  box.Reserve = std::string(8, '\0');
  box.Headsize = kBlock;
  return box;
}

Error toolbox::Readf() { return OpenIndexed().err; }

Result<File> toolbox::OpenIndexed() {
  Prehead.clear();
  Headsize = 0;
  int64_t size = Path.empty() ? -1 : qio::Size(Path);
  if (size == -1) return Error("NoSuchFile", Error::Kind::kNotFound);
  Result<File> opened = qio::Open(Path, "r");
  if (!opened.ok()) return opened.err;
  Error err = ReadOpen(opened.value);
  if (!err.ok()) return err;
  return opened;
}

Error toolbox::ReadOpen(File& file) {
  Prehead.clear();
  Headsize = 0;
  Result<int64_t> measured = file.FileSize();
  if (!measured.ok()) return measured.err;
  int64_t size = measured.value;
  Result<int64_t> start = file.Seek(0);
  if (!start.ok()) return start.err;

  // The magic may only start a 512-byte block; every block in front of it
  // belongs to the prefix.
  std::string block;
  while (size >= Headsize + 4 && InPrefix(Headsize)) {
    Result<std::string> read = qio::Read(file, kBlock);
    if (!read.ok()) return read.err;
    block = std::move(read.value);
    if (qio::Bequal(std::string_view(block).substr(0, 4), Magic)) break;
    Prehead += block;
    Headsize += kBlock;
    block.clear();
  }
  // Without the magic, or with the header cut short, fewer than 16 bytes are
  // at hand.
  if (static_cast<int64_t>(block.size()) < kHeader) return Error("InvalidQSC5", Error::Kind::kNotFormat);

  ChunkIndex index;
  if (Chunked) {
    Result<ChunkIndex> walked = IndexChunks(file, Headsize + kHeader, size);
    if (!walked.ok()) return walked.err;
    index = std::move(walked.value);
  }
  // The block that starts with the magic holds the whole header.
  Subtype = block.substr(4, 4);
  Reserve = block.substr(8, 8);
  Datasize = size - Headsize;
  Positions = std::move(index.positions);
  Sizes = std::move(index.sizes);
  return Error();
}

std::string Crc32hash(std::string_view data) {
  uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size());
  return Encode(static_cast<int64_t>(crc), 4);
}

int64_t Decode(std::string_view bytes) {
  // 256^i is 0 modulo 2^64 from i = 8 on, so later bytes add nothing.
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
    sum += uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return static_cast<int64_t>(sum);
}

std::string Encode(int64_t number, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    out += static_cast<char>(number % 256);
    number /= 256;
  }
  return out;
}

Result<std::string> ReadChunk(File& file, const toolbox& box, size_t i) {
  int64_t size = box.Sizes.at(i);
  Result<int64_t> moved = file.Seek(box.Positions.at(i) + kLengthField);
  if (!moved.ok()) return moved.err;
  Result<std::string> data = qio::Read(file, size);
  if (!data.ok()) return data.err;
  if (static_cast<int64_t>(data.value.size()) != size) return Error("unexpected end of file");
  return data;
}

Error CopyChunk(File& file, const toolbox& box, size_t i, File& out) {
  int64_t size = box.Sizes.at(i);
  Result<int64_t> moved = file.Seek(box.Positions.at(i) + kLengthField);
  if (!moved.ok()) return moved.err;
  return qio::Copy(file, out, size);
}

}  // namespace qsc
