#include "qsc/qsc.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qsc/walker.h"

namespace qsc {
namespace {

using qio::Error;
using qio::File;
using qio::Result;

// Reads a container file for a walk, in windows: a whole window while the
// prefix is scanned and behind small chunks, so that many small chunks cost
// few platform calls, but only a length field behind a large chunk, whose data
// the walk skips. The file position is left alone.
class Window {
 public:
  explicit Window(File& file) : file_(file) {}

  // The bytes held from `at` on; empty when `at` lies outside the window.
  std::string_view Held(int64_t at) const {
    if (at < start_ || at >= start_ + static_cast<int64_t>(bytes_.size())) return {};
    return std::string_view(bytes_).substr(static_cast<size_t>(at - start_));
  }

  // The bytes from `at` on: those held, or else `want` bytes read anew
  // (fewer at the end of the file, none when it ends at `at`).
  Result<std::string_view> From(int64_t at, int64_t want) {
    std::string_view held = Held(at);
    if (!held.empty()) return held;
    Result<std::string> read = qio::ReadAt(file_, at, want);
    if (!read.ok()) return read.err;
    bytes_ = std::move(read.value);
    start_ = at;
    return std::string_view(bytes_);
  }

 private:
  File& file_;
  int64_t start_ = 0;
  std::string bytes_;
};

constexpr int64_t kWindow = 64 << 10;
constexpr int64_t kSmall = 4 << 10;

// Takes the header and the index of a walk that succeeded.
void Commit(toolbox& box, const Walker& walk, int64_t size, std::vector<int64_t> positions,
            std::vector<int64_t> sizes) {
  box.Subtype = walk.subtype();
  box.Reserve = walk.reserve();
  box.Datasize = size - box.Headsize;
  box.Positions = std::move(positions);
  box.Sizes = std::move(sizes);
}

}  // namespace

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

// Drives the walk over the open file: the prefix bytes are kept for
// Prehead, each chunk is indexed and its data skipped.
Error toolbox::ReadOpen(File& file) {
  Prehead.clear();
  Headsize = 0;
  Result<int64_t> measured = file.FileSize();
  if (!measured.ok()) return measured.err;
  int64_t size = measured.value;

  Walker walk(size, Magic);
  Window window(file);
  std::string prefix;
  std::vector<int64_t> positions, sizes;
  bool header = false;
  std::string_view bytes;
  while (true) {
    std::string_view given = bytes;
    Walker::Event event = walk.Next(bytes);
    if (!header) prefix.append(given.substr(0, given.size() - bytes.size()));
    switch (event) {
      case Walker::Event::kMore: {
        int64_t behind = sizes.empty() ? 0 : sizes.back();
        Result<std::string_view> read =
            window.From(walk.offset(), behind < kSmall ? kWindow : kLengthField);
        if (!read.ok()) return read.err;
        if (read.value.empty()) {
          // the file shrank under us
          return Error(qio::Format("container cut short at offset %lld",
                                   static_cast<long long>(walk.offset())),
                       Error::Kind::kDamaged);
        }
        bytes = read.value;
        break;
      }
      case Walker::Event::kHeader:
        header = true;
        Headsize = walk.prefix_length();
        Prehead = std::move(prefix);
        Prehead.resize(static_cast<size_t>(Headsize));
        if (!Chunked) {
          Commit(*this, walk, size, {}, {});
          return Error();
        }
        break;
      case Walker::Event::kChunk:
        positions.push_back(walk.chunk_at());
        sizes.push_back(walk.chunk_length());
        walk.Skip();
        bytes = window.Held(walk.offset());
        break;
      case Walker::Event::kData:
      case Walker::Event::kChunkEnd:
        break;
      case Walker::Event::kEnd:
        Commit(*this, walk, size, std::move(positions), std::move(sizes));
        return Error();
      case Walker::Event::kRefused:
        if (!header) {
          Headsize = walk.prefix_length();
          Prehead =
              prefix.substr(0, static_cast<size_t>(std::min<int64_t>(Headsize, prefix.size())));
        }
        return walk.error();
    }
  }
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
  Result<int64_t> moved = file.Seek(DataAt(box, i));
  if (!moved.ok()) return moved.err;
  Result<std::string> data = qio::Read(file, size);
  if (!data.ok()) return data.err;
  if (static_cast<int64_t>(data.value.size()) != size) return Error("unexpected end of file");
  return data;
}

Error CopyChunk(File& file, const toolbox& box, size_t i, File& out) {
  int64_t size = box.Sizes.at(i);
  Result<int64_t> moved = file.Seek(DataAt(box, i));
  if (!moved.ok()) return moved.err;
  return qio::Copy(file, out, size);
}

}  // namespace qsc
