// Chunk containers: a prefix of whole 512-byte blocks (normally a small WebP
// picture), the magic "QSC5", a 4-byte subtype, 8 reserve bytes and a list of
// chunks, each an 8-byte little-endian length and that many data bytes,
// optionally closed by an end mark of eight 0xFF bytes.
//
// toolbox reads a container's header and indexes its chunks; Writer makes
// containers. Both stream chunk data, so no chunk is ever held whole unless a
// caller asks for it.
#ifndef QSC_QSC_H_
#define QSC_QSC_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qio/qio.h"

namespace qsc {

// Prefix blocks are this long; the magic is looked for at their starts only.
inline constexpr int64_t kBlock = 512;
// Header behind the prefix: magic, subtype and reserve.
inline constexpr int64_t kHeader = 16;
// Every chunk starts with its length in this many bytes.
inline constexpr int64_t kLengthField = 8;
// The longest prefix a reader looks through for the magic (16 MiB): past it
// the file is no container, so no file can make the scan hold or read more.
// These limits, the length checks and the end mark are applied by the one
// walk over a container (qsc/walker.h) that every reader drives.
inline constexpr int64_t kPrefixLimit = int64_t{16} << 20;
// The most chunks a container may hold (2^20, 1,048,576): a walk that comes
// to one more refuses the file, so that no chunk list, however long, makes a
// reader hold or walk more. A folder archive of 524,287 files fits.
inline constexpr int64_t kChunkLimit = int64_t{1} << 20;
// The magic that ends the prefix.
inline constexpr std::string_view kMagic = "QSC5";
// Eight 0xFF bytes where a length field would be end the chunk list.
inline constexpr std::string_view kEndMark("\xff\xff\xff\xff\xff\xff\xff\xff", 8);

// The state of one container file.
struct toolbox {
  std::string Prehead;  // the bytes in front of the magic
  std::string Magic;    // the magic that Readf looks for
  std::string Subtype;  // 4 bytes read from the file
  std::string Reserve;  // 8 bytes read from the file
  int64_t Headsize = 0;  // file offset of the magic
  int64_t Datasize = 0;  // bytes from the magic to the end of the file
  std::string Path;      // set by the caller before Readf
  bool Chunked = false;  // set by the caller to have Readf index the chunks
  std::vector<int64_t> Positions;  // file offset of each chunk's length field
  std::vector<int64_t> Sizes;      // each chunk's data length

  // Finds the magic behind a prefix of at most kPrefixLimit bytes, reads the
  // header and, when Chunked is set, indexes the chunks without reading
  // their data. Errors: "NoSuchFile", the error of opening or reading the
  // file, "InvalidQSC5" (no magic within the limit), or a refused chunk
  // length.
  // Prehead and Headsize always describe the blocks scanned; the other fields
  // change only when the whole read succeeds.
  qio::Error Readf();
  // Readf that hands the file it opened to the caller instead of closing it,
  // so that the chunks read later come from the very file that was indexed.
  // Same errors and same effect on the fields as Readf.
  qio::Result<qio::File> OpenIndexed();
  // Readf for a file that is open for reading already; Path is not used.
  // What is indexed is what this open file holds, whatever happens at its
  // path meanwhile.
  qio::Error ReadOpen(qio::File& file);
};

// A state that has read nothing: the Webpbase prefix, Headsize 512, magic
// "QSC5", an all-zero subtype and reserve.
toolbox Initqsc();

// The CRC-32 (IEEE polynomial) of `data` as 4 bytes, least significant first.
std::string Crc32hash(std::string_view data);
// The standard 512-byte prefix: a 452-byte WebP picture of 64 x 64 pixels
// followed by zero bytes.
std::string Webpbase();
// Byte i counts 256^i; the sum wraps in 64 bits.
int64_t Decode(std::string_view bytes);
// `length` bytes: each the remainder of `number` by 256, after which `number`
// is divided by 256. Little-endian for numbers >= 0; high parts are dropped.
std::string Encode(int64_t number, int length);

// The file offset of the data of chunk i of an indexed container. An index
// out of range is a fault (std::out_of_range).
inline int64_t DataAt(const toolbox& box, size_t i) { return box.Positions.at(i) + kLengthField; }

// Chunk i of an indexed container, read whole from `file` (the container
// opened for reading). Fails when the file no longer holds it. An index out of
// range is a fault (std::out_of_range).
qio::Result<std::string> ReadChunk(qio::File& file, const toolbox& box, size_t i);
// Copies the data of chunk i from `file` to the position of `out` in 10 MiB
// pieces, reporting read and write failures.
qio::Error CopyChunk(qio::File& file, const toolbox& box, size_t i, qio::File& out);

// Writes a container front to back: prefix, magic, subtype and a zero reserve
// on Create, then one chunk per Add call, the end mark on Finish. The reserve
// may be set at any time before Finish, typically once checksums over the
// chunks are known. A chunk beyond kChunkLimit is refused ("too many chunks
// : ..."). After a failure every later call returns the same error.
class Writer {
 public:
  Writer() = default;

  // Creates (or empties) the file at `path`. `subtype` must be 4 bytes;
  // `prefix` whole 512-byte blocks, none beginning with "QSC5".
  static qio::Result<Writer> Create(std::string_view path, std::string_view subtype,
                                    std::string_view prefix = Webpbase());

  // A chunk from memory.
  qio::Error Add(std::string_view data);
  // A chunk of `length` bytes streamed from `in` starting at `offset`, in
  // 10 MiB pieces; each piece is handed to `each_piece` too when given (for
  // checksums). Fails when `in` ends early.
  qio::Error AddFrom(qio::File& in, int64_t offset, int64_t length,
                     const std::function<void(std::string_view)>& each_piece = {});
  // Overwrites the 8 reserve bytes.
  qio::Error SetReserve(std::string_view reserve);
  // Writes the end mark and closes the file.
  qio::Error Finish();

  // Chunks added so far.
  int64_t chunks() const { return chunks_; }

 private:
  qio::Error WriteHere(std::string_view data);
  qio::Error CheckRoom();

  qio::File file_;
  int64_t headsize_ = 0;
  int64_t end_ = 0;  // where the next length field goes
  int64_t chunks_ = 0;
  qio::Error err_;
};

}  // namespace qsc

#endif  // QSC_QSC_H_
