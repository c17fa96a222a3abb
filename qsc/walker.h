// The one walk over a container's bytes that every reader drives: the index
// (toolbox::ReadOpen), the streaming extractor of folder archives and the
// fuzz targets. The prefix limit, the chunk-count limit, the checks of a
// chunk length and the end mark are applied here and nowhere else.
//
// The walker takes the container's bytes in order, in pieces of any size, and
// reports what they are: the header, then for each chunk its start, its data
// in pieces and its end, then the end of the chunk list. A reader that has
// the bytes in a file may skip a chunk's data instead and go on reading at
// offset(); nothing is copied but a length field or a header.
#ifndef QSC_WALKER_H_
#define QSC_WALKER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qio/error.h"
#include "qsc/qsc.h"

namespace qsc {

class Walker {
 public:
  enum class Event {
    kMore,      // every byte given was used: give the bytes from offset() on
    kHeader,    // the header was read: prefix_length(), subtype(), reserve()
    kChunk,     // a chunk starts: chunk_index(), chunk_at(), chunk_length()
    kData,      // data() is the next piece of the current chunk's data
    kChunkEnd,  // the current chunk's data is complete
    kEnd,       // the chunk list is over: ended_by_mark() tells how
    kRefused,   // the container is refused: error()
  };

  // A walk over a container of `size` bytes in all, whose header starts with
  // `magic` (4 bytes).
  explicit Walker(int64_t size, std::string_view magic = kMagic) : size_(size), magic_(magic) {}

  // Takes what it needs from the front of `bytes`, which are the container's
  // bytes from offset() on, removes that from `bytes` and reports the next
  // event. After kEnd or kRefused every call gives that event again and takes
  // nothing; bytes behind the chunk list are never looked at.
  Event Next(std::string_view& bytes);

  // Skips the rest of the current chunk's data, after kChunk or kData: the
  // next call of Next reports kChunkEnd, and offset() is already where the
  // walk goes on.
  void Skip();

  // The offset in the container of the next byte the walk wants.
  int64_t offset() const { return at_; }

  // After kHeader: where the magic starts. Before it, the length of the
  // blocks looked at so far; after a refused prefix scan, all of them.
  int64_t prefix_length() const { return prefix_; }
  const std::string& subtype() const { return subtype_; }
  const std::string& reserve() const { return reserve_; }

  int64_t chunk_index() const { return chunks_ - 1; }
  int64_t chunk_at() const { return chunk_at_; }
  int64_t chunk_length() const { return chunk_length_; }
  // Chunks started so far.
  int64_t chunks() const { return chunks_; }
  std::string_view data() const { return data_; }

  // After kEnd: whether the end mark closed the list (rather than the end of
  // the container).
  bool ended_by_mark() const { return ended_by_mark_; }
  // After kRefused: why. "InvalidQSC5" (kNotFormat) without a magic behind a
  // prefix of at most kPrefixLimit bytes or with a header cut short; for a
  // refused chunk length (kDamaged) the message names the chunk's offset.
  const qio::Error& error() const { return error_; }

 private:
  enum class State { kBlock, kPrefixRest, kHeader, kLength, kData, kDone };

  // Collects `want` bytes into `held_` from the front of `bytes`; true when
  // they are all there.
  bool Gather(std::string_view& bytes, size_t want);
  // The steps of Next: an event to report, or none when the state moved on.
  std::optional<Event> LookAtBlock(std::string_view& bytes);
  std::optional<Event> SkipPrefixRest(std::string_view& bytes);
  std::optional<Event> ReadHeader(std::string_view& bytes);
  std::optional<Event> ReadLength(std::string_view& bytes);
  std::optional<Event> TakeData(std::string_view& bytes);
  void NextField();
  Event Refuse(qio::Error error);
  Event Finish(bool by_mark);

  int64_t size_;
  std::string magic_;
  State state_ = State::kBlock;
  int64_t at_ = 0;
  int64_t prefix_ = 0;     // offset of the block looked at, later of the magic
  int64_t skip_left_ = 0;  // bytes of a prefix block still to pass
  std::string held_;       // the first bytes of a block, the header or a length field
  std::string subtype_, reserve_;
  int64_t chunks_ = 0;
  int64_t chunk_at_ = 0;
  int64_t chunk_length_ = 0;
  int64_t data_left_ = 0;
  std::string_view data_;
  bool ended_by_mark_ = false;
  Event done_ = Event::kEnd;
  qio::Error error_;
};

}  // namespace qsc

#endif  // QSC_WALKER_H_
