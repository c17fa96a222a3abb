// qsc: Readf with Chunked set on arbitrary bytes. Whatever the bytes, the
// prefix is whole blocks copied from the file; a successful read found the
// magic at the start of a block with a complete header behind it, and its
// index walks the chunks from the header on, each inside the file, each
// position beyond the one before, up to the end mark or the end of the file.
// Every indexed chunk reads back as the bytes that are there. The walk fed in
// pieces of one byte (as a stream reader feeds it, without skipping) gives the
// index's verdict, header and chunks, and its data pieces are the chunks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzutil.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "qsc/walker.h"

namespace {

using fuzzutil::Require;

// Whether the length fields from `at` on come to one that is negative, runs
// past the end of the file or is one more than a container may hold, before
// the end mark or the end of the file.
bool HasBadLength(const std::string& file, int64_t at) {
  int64_t size = static_cast<int64_t>(file.size());
  for (int64_t chunks = 0; at <= size - qsc::kLengthField; ++chunks) {
    if (file.compare(at, qsc::kLengthField, qsc::kEndMark) == 0) return false;
    int64_t length = qsc::Decode(file.substr(at, qsc::kLengthField));
    if (length < 0 || length > size - at - qsc::kLengthField || chunks == qsc::kChunkLimit) {
      return true;
    }
    at += qsc::kLengthField + length;
  }
  return false;
}

// The index is the walk over the length fields, which stops at the end mark
// or where fewer than 8 bytes are left.
void CheckIndex(const qsc::toolbox& box, const std::string& file) {
  int64_t size = static_cast<int64_t>(file.size());
  Require(box.Positions.size() == box.Sizes.size(), "one size per position");
  Require(static_cast<int64_t>(box.Sizes.size()) <= qsc::kChunkLimit,
          "no more chunks than the limit");
  int64_t next = box.Headsize + qsc::kHeader;
  for (size_t i = 0; i < box.Positions.size(); ++i) {
    int64_t at = box.Positions[i];
    Require(at == next, "each chunk starts where the one before ends");
    Require(box.Sizes[i] >= 0, "chunk sizes are not negative");
    Require(box.Sizes[i] <= size - at - qsc::kLengthField, "each chunk lies inside the file");
    Require(file.compare(at, qsc::kLengthField, qsc::kEndMark) != 0, "the end mark is no chunk");
    Require(qsc::Decode(file.substr(at, qsc::kLengthField)) == box.Sizes[i], "sizes as stored");
    next = at + qsc::kLengthField + box.Sizes[i];
    Require(next > at, "positions increase");
  }
  bool at_end = next > size - qsc::kLengthField;
  Require(at_end || file.compare(next, qsc::kLengthField, qsc::kEndMark) == 0,
          "the walk stops only at the end mark or the end of the file");
}

void CheckChunks(const qsc::toolbox& box, const std::string& file) {
  qio::Result<qio::File> opened = qio::Open(box.Path, "r");
  Require(opened.ok(), "the container opens again");
  for (size_t i = 0; i < box.Positions.size(); ++i) {
    qio::Result<std::string> chunk = qsc::ReadChunk(opened.value, box, i);
    Require(chunk.ok(), "an indexed chunk can be read");
    Require(chunk.value == file.substr(box.Positions[i] + qsc::kLengthField, box.Sizes[i]),
            "a chunk reads back as stored");
  }
}

// The walk over `file` fed one byte at a time, as a stream.
struct Streamed {
  qio::Error err;
  int64_t headsize = 0;
  std::string subtype, reserve;
  std::vector<int64_t> positions, sizes;
  std::vector<std::string> chunks;
};

Streamed Walk(const std::string& file) {
  Streamed out;
  qsc::Walker walk(static_cast<int64_t>(file.size()));
  std::string_view bytes;
  while (true) {
    switch (walk.Next(bytes)) {
      case qsc::Walker::Event::kMore:
        Require(walk.offset() < static_cast<int64_t>(file.size()),
                "the walk wants no byte past the end");
        bytes = std::string_view(file).substr(static_cast<size_t>(walk.offset()), 1);
        break;
      case qsc::Walker::Event::kHeader:
        out.headsize = walk.prefix_length();
        out.subtype = walk.subtype();
        out.reserve = walk.reserve();
        break;
      case qsc::Walker::Event::kChunk:
        out.positions.push_back(walk.chunk_at());
        out.sizes.push_back(walk.chunk_length());
        out.chunks.emplace_back();
        break;
      case qsc::Walker::Event::kData:
        out.chunks.back().append(walk.data());
        break;
      case qsc::Walker::Event::kChunkEnd:
        Require(static_cast<int64_t>(out.chunks.back().size()) == out.sizes.back(),
                "a chunk ends after its length");
        break;
      case qsc::Walker::Event::kEnd:
        return out;
      case qsc::Walker::Event::kRefused:
        out.err = walk.error();
        out.headsize = walk.prefix_length();
        return out;
    }
  }
}

void CheckStreamed(const qsc::toolbox& box, const qio::Error& err, const std::string& file) {
  Streamed streamed = Walk(file);
  Require(streamed.err.message() == err.message(), "the stream gives the index's verdict");
  Require(streamed.headsize == box.Headsize, "the stream finds the index's prefix");
  if (!err.ok()) return;
  Require(streamed.subtype == box.Subtype && streamed.reserve == box.Reserve, "the same header");
  Require(streamed.positions == box.Positions && streamed.sizes == box.Sizes, "the same chunks");
  for (size_t i = 0; i < box.Positions.size(); ++i) {
    Require(streamed.chunks[i] == file.substr(box.Positions[i] + qsc::kLengthField, box.Sizes[i]),
            "the stream's data pieces are the chunk");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file = fuzzutil::Bytes(data, size);
  std::string path = qio::PathText(fuzzutil::Scratch() / "container.webp");
  fuzzutil::WriteFile(path, file);

  qsc::toolbox box = qsc::Initqsc();
  box.Path = path;
  box.Chunked = true;
  qio::Error err = box.Readf();
  CheckStreamed(box, err, file);

  Require(box.Headsize >= 0 && box.Headsize % qsc::kBlock == 0, "the prefix is whole blocks");
  Require(box.Prehead == file.substr(0, box.Headsize), "the prefix as stored");
  for (int64_t at = 0; at < box.Headsize; at += qsc::kBlock) {
    Require(file.compare(at, 4, qsc::kMagic) != 0, "no prefix block begins with the magic");
  }
  bool header = box.Headsize + qsc::kHeader <= static_cast<int64_t>(size) &&
                file.compare(box.Headsize, 4, qsc::kMagic) == 0;
  if (!err.ok()) {
    if (header) {
      Require(HasBadLength(file, box.Headsize + qsc::kHeader),
              "with a header, only a bad chunk length fails: " + err.message());
    } else {
      Require(err.message() == "InvalidQSC5", "a missing header is InvalidQSC5");
    }
    return 0;
  }
  Require(header, "success only with the magic and a whole header");
  Require(box.Subtype == file.substr(box.Headsize + 4, 4), "the subtype as stored");
  Require(box.Reserve == file.substr(box.Headsize + 8, 8), "the reserve as stored");
  Require(box.Datasize == static_cast<int64_t>(size) - box.Headsize, "Datasize");
  CheckIndex(box, file);
  CheckChunks(box, file);

  // Without Chunked the same header comes back and nothing is indexed.
  qsc::toolbox plain = qsc::Initqsc();
  plain.Path = path;
  Require(plain.Readf().ok(), "the header alone reads as well");
  Require(plain.Headsize == box.Headsize && plain.Subtype == box.Subtype &&
              plain.Reserve == box.Reserve && plain.Positions.empty(),
          "the header alone is the same header");
  return 0;
}
