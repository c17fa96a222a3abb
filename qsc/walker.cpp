#include "qsc/walker.h"

#include <algorithm>
#include <optional>

#include "qio/qio.h"
#include "qsc/qsc.h"

namespace qsc {
namespace {

using qio::Error;
using Event = Walker::Event;

Error NoContainer() { return Error("InvalidQSC5", Error::Kind::kNotFormat); }

// The rule of every chunk length: the chunk that starts at `at` with
// `length` data bytes, in a container of `size` bytes, would be chunk number
// `index`. Refused, naming its offset, when the length is negative (top bit
// set), when the chunk runs past the end of the container, or when it would
// be one more than kChunkLimit.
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
  return Error(qio::Format("chunk at offset %lld ", static_cast<long long>(at)) + what,
               Error::Kind::kDamaged);
}

}  // namespace

Event Walker::Next(std::string_view& bytes) {
  // Each step either reports an event or moves to the next state; a long
  // prefix is many steps, so they run in this loop rather than nested.
  while (true) {
    std::optional<Event> event;
    switch (state_) {
      case State::kBlock:
        event = LookAtBlock(bytes);
        break;
      case State::kPrefixRest:
        event = SkipPrefixRest(bytes);
        break;
      case State::kHeader:
        event = ReadHeader(bytes);
        break;
      case State::kLength:
        event = ReadLength(bytes);
        break;
      case State::kData:
        event = TakeData(bytes);
        break;
      case State::kDone:
        event = done_;
        break;
    }
    if (event) return *event;
  }
}

void Walker::Skip() {
  if (state_ != State::kData) return;
  at_ += data_left_;
  data_left_ = 0;
}

bool Walker::Gather(std::string_view& bytes, size_t want) {
  size_t used = std::min(want - held_.size(), bytes.size());
  held_.append(bytes.substr(0, used));
  bytes.remove_prefix(used);
  at_ += static_cast<int64_t>(used);
  return held_.size() == want;
}

// The magic may only start a 512-byte block at most kPrefixLimit bytes into
// the container; every block in front of it belongs to the prefix.
std::optional<Event> Walker::LookAtBlock(std::string_view& bytes) {
  if (size_ < prefix_ + static_cast<int64_t>(kMagic.size()) || prefix_ > kPrefixLimit) {
    return Refuse(NoContainer());
  }
  if (!Gather(bytes, kMagic.size())) return Event::kMore;
  if (held_ == magic_) {
    if (size_ < prefix_ + kHeader) return Refuse(NoContainer());
    state_ = State::kHeader;
    return std::nullopt;
  }
  held_.clear();
  skip_left_ = std::min(kBlock - static_cast<int64_t>(kMagic.size()), size_ - at_);
  state_ = State::kPrefixRest;
  return std::nullopt;
}

std::optional<Event> Walker::SkipPrefixRest(std::string_view& bytes) {
  int64_t used = std::min(skip_left_, static_cast<int64_t>(bytes.size()));
  bytes.remove_prefix(static_cast<size_t>(used));
  at_ += used;
  skip_left_ -= used;
  if (skip_left_ > 0) return Event::kMore;
  prefix_ += kBlock;
  state_ = State::kBlock;
  return std::nullopt;
}

std::optional<Event> Walker::ReadHeader(std::string_view& bytes) {
  if (!Gather(bytes, kHeader)) return Event::kMore;
  subtype_ = held_.substr(4, 4);
  reserve_ = held_.substr(8, 8);
  NextField();
  return Event::kHeader;
}

// The chunk list ends at the end mark or where fewer than 8 bytes are left.
void Walker::NextField() {
  held_.clear();
  if (at_ > size_ - kLengthField) {
    Finish(false);
  } else {
    state_ = State::kLength;
  }
}

std::optional<Event> Walker::ReadLength(std::string_view& bytes) {
  if (!Gather(bytes, kLengthField)) return Event::kMore;
  if (held_ == kEndMark) return Finish(true);
  int64_t at = at_ - kLengthField;
  int64_t length = Decode(held_);
  held_.clear();
  Error refused = CheckChunk(at, length, size_, chunks_);
  if (!refused.ok()) return Refuse(std::move(refused));
  ++chunks_;
  chunk_at_ = at;
  chunk_length_ = length;
  data_left_ = length;
  state_ = State::kData;
  return Event::kChunk;
}

std::optional<Event> Walker::TakeData(std::string_view& bytes) {
  if (data_left_ == 0) {
    NextField();
    return Event::kChunkEnd;
  }
  if (bytes.empty()) return Event::kMore;
  size_t used = static_cast<size_t>(std::min(data_left_, static_cast<int64_t>(bytes.size())));
  data_ = bytes.substr(0, used);
  bytes.remove_prefix(used);
  at_ += static_cast<int64_t>(used);
  data_left_ -= static_cast<int64_t>(used);
  return Event::kData;
}

Event Walker::Refuse(Error error) {
  error_ = std::move(error);
  state_ = State::kDone;
  done_ = Event::kRefused;
  return done_;
}

Event Walker::Finish(bool by_mark) {
  ended_by_mark_ = by_mark;
  state_ = State::kDone;
  done_ = Event::kEnd;
  return done_;
}

}  // namespace qsc
