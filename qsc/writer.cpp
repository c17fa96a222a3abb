/*
 * Appends a container front to back and patches only the reserve in place. Create writes prefix
 * and header, Add and AddFrom append a length field and its data, and Finish appends the end mark.
 * These calls share end_, the append offset, and err_, which keeps a failed write or a chunk-limit
 * refusal and is tested first by later calls.
 */
#include <cstdint>
#include <string>
#include <utility>

#include "qsc/qsc.h"

namespace qsc {

using qio::Error;
using qio::File;
using qio::Result;

namespace {

// Whole blocks, none of which a reader could take for the start of the
// container.
bool ValidPrefix(std::string_view prefix) {
  // An empty prefix passes; the magic then stands at offset 0.
  if (prefix.size() % kBlock != 0) return false;
  for (size_t at = 0; at < prefix.size(); at += kBlock) {
    if (prefix.substr(at, kMagic.size()) == kMagic) return false;
  }
  return true;
}

}  // namespace

Result<Writer> Writer::Create(std::string_view path, std::string_view subtype,
                              std::string_view prefix) {
  if (subtype.size() != 4) return Error("invalid subtype");
  if (!ValidPrefix(prefix)) return Error("invalid prefix");
  // Mode "w" empties an existing file, so the arguments are checked before this.
  Result<File> opened = qio::Open(path, "w");
  if (!opened.ok()) return opened.err;

  Writer writer;
  writer.file_ = std::move(opened.value);
  writer.headsize_ = static_cast<int64_t>(prefix.size());
  std::string head = std::string(prefix) + std::string(kMagic) + std::string(subtype) +
                     std::string(8, '\0');
  Error err = writer.WriteHere(head);
  if (!err.ok()) return err;
  return writer;
}

Error Writer::WriteHere(std::string_view data) {
  Result<std::string> written = qio::Write(file_, data);
  if (!written.ok()) {
    err_ = written.err;
    return err_;
  }
  end_ += static_cast<int64_t>(data.size());
  return Error();
}

// Readers refuse a container of more than kChunkLimit chunks; so the writer
// never makes one.
Error Writer::CheckRoom() {
  if (chunks_ < kChunkLimit) return Error();
  return err_ = Error(qio::Format("too many chunks : a container holds at most %lld",
                                  static_cast<long long>(kChunkLimit)));
}

Error Writer::Add(std::string_view data) {
  if (!err_.ok()) return err_;
  if (!CheckRoom().ok()) return err_;
  Error err = WriteHere(Encode(static_cast<int64_t>(data.size()), kLengthField));
  if (err.ok()) err = WriteHere(data);
  if (err.ok()) ++chunks_;
  return err;
}

Error Writer::AddFrom(File& in, int64_t offset, int64_t length,
                      const std::function<void(std::string_view)>& each_piece) {
  if (!err_.ok()) return err_;
  if (!CheckRoom().ok()) return err_;
  // Not kept in err_: nothing has been written yet, so the writer stays usable.
  if (length < 0) return Error("invalid chunk length");
  Error err = WriteHere(Encode(length, kLengthField));
  if (!err.ok()) return err;
  Result<int64_t> moved = in.Seek(offset);
  if (!moved.ok()) return err_ = moved.err;
  err = qio::Copy(in, file_, length, each_piece);
  if (!err.ok()) return err_ = err;
  // The copy bypasses WriteHere, so end_ is advanced here: from 528, the length field makes it 536
  // and 5 data bytes 541.
  end_ += length;
  ++chunks_;
  return Error();
}

Error Writer::SetReserve(std::string_view reserve) {
  if (!err_.ok()) return err_;
  if (reserve.size() != 8) return Error("invalid reserve");
  // Magic and subtype take 4 bytes each, so a 512-byte prefix puts the reserve at 520.
  Result<int64_t> moved = file_.Seek(headsize_ + 8);
  if (!moved.ok()) return err_ = moved.err;
  Result<std::string> written = qio::Write(file_, reserve);
  if (!written.ok()) return err_ = written.err;
  // Without this return to the append offset, the next write would land right behind the reserve,
  // over the first chunk.
  moved = file_.Seek(end_);
  if (!moved.ok()) return err_ = moved.err;
  return Error();
}

Error Writer::Finish() {
  if (!err_.ok()) return err_;
  Error err = WriteHere(kEndMark);
  file_.Close();
  return err;
}

}  // namespace qsc
