// Extraction of a folder archive whose bytes arrive in order, piece by piece.
// The container walk (qsc::Walker) reports the chunks as they come: folders
// are made when the folder list is whole, and each file is created once and
// written as its contents arrive.
//
// Unzip indexes the whole container and checks it before it extracts
// anything; here that is known only at the end. So the walk goes on to the
// end whatever happens to the extraction, and Finish gives the answer Unzip
// would give: a failure that Unzip finds before extracting leaves the target
// empty again (a refused path among them, as Unzip checks every path
// first), one it finds while extracting leaves what was made so far.
#include <stdexcept>
#include <string>
#include <utility>

#include "qio/folders.h"
#include "qio/qio.h"
#include "qsc/walker.h"
#include "qzip/entry.h"
#include "qzip/format.h"
#include "qzip/qzip.h"

namespace qzip {

using qio::Error;
using qio::Result;
using Event = qsc::Walker::Event;

Error Unzipper::Start(std::string_view target, int64_t length, bool check) {
  Result<std::string> folder = PrepareTarget(target);
  if (!folder.ok()) return folder.err;
  target_ = std::move(folder.value);
  length_ = length;
  check_ = check;
  walk_ = qsc::Walker(length);
  return Error();
}

void Unzipper::Feed(std::string_view piece) {
  at_ += static_cast<int64_t>(piece.size());
  Pump(piece);
}

// Hands `piece` to the walk and acts on what it reports until it wants more.
void Unzipper::Pump(std::string_view piece) {
  while (true) {
    switch (walk_.Next(piece)) {
      case Event::kMore:
        return;
      case Event::kHeader:
        subtype_ = walk_.subtype();
        reserve_ = walk_.reserve();
        break;
      case Event::kChunk:
        BeginChunk();
        break;
      case Event::kData:
        ChunkData(walk_.data());
        break;
      case Event::kChunkEnd:
        EndChunk();
        break;
      case Event::kEnd:
        End(Error());
        return;
      case Event::kRefused:
        End(walk_.error());
        return;
    }
  }
}

// The walk is over: `err` when the container itself is refused.
void Unzipper::End(Error err) {
  if (index_err_.ok()) index_err_ = std::move(err);
  Close();
}

void Unzipper::BeginChunk() {
  // The folder list and the paths are held whole, so their lengths are
  // checked before any of their bytes is kept: one beyond its limit is
  // skipped, and refused where Unzip refuses it.
  int64_t length = walk_.chunk_length();
  switch (RoleOf(walk_.chunk_index())) {
    case Role::kFolderList:
      list_err_ = CheckFolderListLength(length);
      return;
    case Role::kPath:
      path_err_ = CheckPathLength(length);
      return;
    case Role::kContents:
      break;
  }
  // The contents of the file whose path came before: only now that they
  // exist is the path checked and the file made, as Unzip takes only files
  // that have both chunks. Paths are checked to the end whatever happens to
  // the extraction, as Unzip checks them all before it makes anything.
  if (!list_err_.ok() || !check_err_.ok()) return;
  if (paths_err_.ok()) paths_err_ = path_err_.ok() ? paths_.Add(path_) : path_err_;
  if (!Extracting()) return;
  Result<qio::File> out = MakeFile(target_, path_);
  if (out.ok()) {
    file_ = std::move(out.value);
  } else {
    extract_err_ = out.err;
  }
}

void Unzipper::ChunkData(std::string_view data) {
  switch (RoleOf(walk_.chunk_index())) {
    // the folder list or a path, wanted whole within its limit
    case Role::kFolderList:
      if (list_err_.ok()) block_.append(data);
      return;
    case Role::kPath:
      if (path_err_.ok()) block_.append(data);
      return;
    case Role::kContents:
      break;
  }
  if (!file_.is_open()) return;
  Result<std::string> written = qio::Write(file_, data);
  if (!written.ok()) {
    extract_err_ = written.err;
    Close();
  }
}

void Unzipper::EndChunk() {
  switch (RoleOf(walk_.chunk_index())) {
    case Role::kFolderList:
      folder_list_ = std::move(block_);
      // Unzip refuses a list beyond its limit before it looks at anything else.
      if (!list_err_.ok()) break;
      if (check_) check_err_ = CheckArchive({subtype_, reserve_, folder_list_});
      if (check_err_.ok()) paths_err_ = paths_.AddFolderList(folder_list_);
      if (Extracting()) extract_err_ = MakeFolders(target_, folder_list_);
      break;
    case Role::kPath:
      path_ = std::move(block_);
      break;
    case Role::kContents:
      Close();
      break;
  }
  block_.clear();
  ++chunks_;
}

bool Unzipper::Extracting() const {
  return list_err_.ok() && check_err_.ok() && paths_err_.ok() && extract_err_.ok();
}

void Unzipper::Close() { file_.Close(); }

Error Unzipper::Finish() {
  Close();
  if (at_ != length_) return Error("unexpected end of file");
  // A container too short for a header is refused without any byte fed.
  Pump({});
  Error err = index_err_;
  if (err.ok() && chunks_ == 0) throw std::out_of_range("the archive has no chunk");
  if (err.ok()) err = list_err_;
  if (err.ok()) err = check_err_;
  if (err.ok() && check_) err = CheckArchive({subtype_, reserve_, folder_list_, chunks_});
  if (err.ok()) err = paths_err_;
  if (!err.ok()) {
    // Unzip finds these before it extracts anything.
    Error emptied = qio::RemoveTree(target_);
    if (emptied.ok()) emptied = qio::MakeFolder(target_);
    return err;
  }
  return extract_err_;
}

}  // namespace qzip
