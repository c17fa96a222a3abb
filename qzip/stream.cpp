// Extraction of a folder archive whose bytes arrive in order, piece by piece.
// The container is walked as it comes: prefix blocks, header, then each
// chunk's length field and data. Folders are made when the folder list is
// whole, and each file is created once and written as its contents arrive.
//
// Unzip indexes the whole container and checks it before it extracts
// anything; here that is known only at the end. So the walk goes on to the
// end whatever happens to the extraction, and Finish gives the answer Unzip
// would give: a failure that Unzip finds before extracting leaves the target
// empty again, one it finds while extracting leaves what was made so far.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "qio/folders.h"
#include "qio/qio.h"
#include "qsc/qsc.h"
#include "qzip/entry.h"
#include "qzip/qzip.h"

namespace qzip {

using qio::Error;
using qio::Result;

Error Unzipper::Start(std::string_view target, int64_t length, bool check) {
  Result<std::string> folder = PrepareTarget(target);
  if (!folder.ok()) return folder.err;
  target_ = std::move(folder.value);
  length_ = length;
  check_ = check;
  if (length_ < qsc::kHeader) End(Error("InvalidQSC5"));
  return Error();
}

void Unzipper::Feed(std::string_view piece) {
  while (!piece.empty()) {
    size_t used = 0;
    switch (phase_) {
      case Phase::kPrefix: used = TakePrefix(piece); break;
      case Phase::kSkip: used = Skip(piece); break;
      case Phase::kLength: used = TakeLength(piece); break;
      case Phase::kData: used = TakeData(piece); break;
      case Phase::kDone: used = piece.size(); break;
    }
    at_ += static_cast<int64_t>(used);
    piece.remove_prefix(used);
  }
}

// Prefix blocks of 512 bytes until one starts with the magic; that block
// holds the header in its first 16 bytes, and whatever follows them is the
// chunk list. The rest of a block without the magic is skipped.
size_t Unzipper::TakePrefix(std::string_view piece) {
  int64_t block = std::min<int64_t>(qsc::kBlock, length_ - headsize_);
  size_t want = static_cast<size_t>(std::min<int64_t>(qsc::kHeader, block)) - block_.size();
  size_t used = std::min(want, piece.size());
  block_.append(piece.substr(0, used));
  if (used < want) return used;
  if (block_.size() == static_cast<size_t>(qsc::kHeader) && block_.compare(0, 4, qsc::kMagic) == 0) {
    subtype_ = block_.substr(4, 4);
    reserve_ = block_.substr(8, 8);
    next_ = headsize_ + qsc::kHeader;
    NextLength();
    return used;
  }
  skip_left_ = block - static_cast<int64_t>(block_.size());
  phase_ = Phase::kSkip;
  if (skip_left_ == 0) NextBlock();
  return used;
}

size_t Unzipper::Skip(std::string_view piece) {
  size_t used = static_cast<size_t>(std::min<int64_t>(skip_left_, static_cast<int64_t>(piece.size())));
  skip_left_ -= static_cast<int64_t>(used);
  if (skip_left_ == 0) NextBlock();
  return used;
}

void Unzipper::NextBlock() {
  headsize_ += qsc::kBlock;
  block_.clear();
  phase_ = Phase::kPrefix;
  if (length_ < headsize_ + 4 || !qsc::InPrefix(headsize_)) End(Error("InvalidQSC5"));
}

size_t Unzipper::TakeLength(std::string_view piece) {
  size_t used = std::min(static_cast<size_t>(qsc::kLengthField) - block_.size(), piece.size());
  block_.append(piece.substr(0, used));
  if (block_.size() < static_cast<size_t>(qsc::kLengthField)) return used;
  int64_t at = next_;
  if (block_ == qsc::kEndMark) {
    End(Error());
    return used;
  }
  int64_t size = qsc::Decode(block_);
  block_.clear();
  Error refused = qsc::CheckChunk(at, size, length_, chunks_);
  if (!refused.ok()) {
    End(refused);
  } else {
    chunk_left_ = size;
    next_ = at + qsc::kLengthField + size;
    phase_ = Phase::kData;
    BeginChunk();
    if (chunk_left_ == 0) EndChunk();
  }
  return used;
}

size_t Unzipper::TakeData(std::string_view piece) {
  size_t used = static_cast<size_t>(std::min<int64_t>(chunk_left_, static_cast<int64_t>(piece.size())));
  ChunkData(piece.substr(0, used));
  chunk_left_ -= static_cast<int64_t>(used);
  if (chunk_left_ == 0) EndChunk();
  return used;
}

// The walk is over: `err` when the container itself is refused.
void Unzipper::End(Error err) {
  phase_ = Phase::kDone;
  if (index_err_.ok()) index_err_ = std::move(err);
  Close();
}

// Decides where the walk goes next once the chunk ended: another length
// field, or the end when fewer than 8 bytes are left.
void Unzipper::NextLength() {
  block_.clear();
  phase_ = next_ <= length_ - qsc::kLengthField ? Phase::kLength : Phase::kDone;
  if (phase_ == Phase::kDone) Close();
}

void Unzipper::BeginChunk() {
  // The folder list and the paths are held whole, so their lengths are
  // checked before any of their bytes is kept: one beyond its limit is
  // skipped, and refused where Unzip refuses it.
  if (chunks_ == 0) {
    list_err_ = CheckFolderListLength(chunk_left_);
    return;
  }
  if (chunks_ % 2 == 1) {
    path_err_ = CheckPathLength(chunk_left_);
    return;
  }
  if (!Extracting()) return;
  // The contents of the file whose path came before: only now that they
  // exist is the path checked and the file made, as Unzip takes only files
  // that have both chunks.
  extract_err_ = path_err_.ok() ? CheckEntry(path_) : path_err_;
  if (!extract_err_.ok()) return;
  Result<qio::File> out = qio::Open(target_ + EntryPath(path_), "w");
  if (out.ok()) {
    file_ = std::move(out.value);
  } else {
    extract_err_ = out.err;
  }
}

void Unzipper::ChunkData(std::string_view data) {
  if (chunks_ == 0 || chunks_ % 2 == 1) {
    // the folder list or a path, wanted whole within its limit
    if ((chunks_ == 0 ? list_err_ : path_err_).ok()) block_.append(data);
  } else if (file_.is_open()) {
    Result<std::string> written = qio::Write(file_, data);
    if (!written.ok()) {
      extract_err_ = written.err;
      Close();
    }
  }
}

void Unzipper::EndChunk() {
  if (chunks_ == 0) {
    folder_list_ = std::move(block_);
    if (!list_err_.ok()) {
      // Unzip refuses it before it looks at anything else.
    } else if (check_ && subtype_ != "qzip") {
      check_err_ = Error("InvalidQZIP");
    } else if (check_ && reserve_.substr(0, 4) != qsc::Crc32hash(folder_list_)) {
      check_err_ = Error("InvalidCRC");
    } else {
      extract_err_ = MakeFolders(target_, folder_list_);
    }
  } else if (chunks_ % 2 == 1) {
    path_ = std::move(block_);
  } else {
    Close();
  }
  ++chunks_;
  NextLength();
}

bool Unzipper::Extracting() const { return list_err_.ok() && check_err_.ok() && extract_err_.ok(); }

void Unzipper::Close() { file_.Close(); }

Error Unzipper::Finish() {
  Close();
  if (at_ != length_) return Error("unexpected end of file");
  Error err = index_err_;
  if (err.ok() && chunks_ == 0) throw std::out_of_range("the archive has no chunk");
  if (err.ok()) err = list_err_;
  if (err.ok()) err = check_err_;
  if (err.ok() && check_ && chunks_ % 2 == 0) err = Error("InvalidChunk");
  if (!err.ok()) {
    // Unzip finds these before it extracts anything.
    Error emptied = qio::RemoveTree(target_);
    if (emptied.ok()) emptied = qio::MakeFolder(target_);
    return err;
  }
  return extract_err_;
}

}  // namespace qzip
