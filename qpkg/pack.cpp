// Pack: write a package from an info document, an optional key pair and the
// payload archives.
#include <string>
#include <vector>

#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qpkg/format.h"
#include "qpkg/qpkg.h"
#include "qsc/qsc.h"
#include "qsign/qsign.h"
#include "qzip/format.h"

namespace qpkg {
namespace {

using qio::Error;
using qio::File;
using qio::Result;

// The caller's info text with pkg j set to the number of payload j. Reading
// "pkgj = n" after the caller's text replaces an entry of the same key.
Result<std::string> InfoText(std::string_view info, const Payloads& payloads) {
  qdb::toolbox doc = qdb::Initqdb();
  Error err = doc.Read(info);
  if (!err.ok()) return err;
  // A reader takes pkg keys up to the first missing one, so one right behind
  // the list would name a payload that is not there.
  if (!doc.Get(PkgKey(payloads.size())).first.Dtype.empty()) {
    return Error("the info document sets " + PkgKey(payloads.size()) + " without its payload");
  }
  for (size_t j = 0; j < payloads.size(); ++j) {
    err = doc.Read(qio::Format("%s = %lld\n", PkgKey(j).c_str(),
                               static_cast<long long>(payloads[j].first)));
    if (!err.ok()) return err;
  }
  return doc.Write();
}

// A payload opened for reading, refused unless it is a folder archive.
Result<File> OpenArchive(const std::string& path) {
  qsc::toolbox box = qsc::Initqsc();
  box.Path = path;
  Result<File> opened = box.OpenIndexed();
  if (!opened.ok()) return Error(path + ": " + opened.err.message());
  if (box.Subtype != qzip::kSubtype) return Error(path + ": not a folder archive");
  return opened;
}

// The signed digest of the info chunk and the archive at `archive`.
Result<std::string> ArchiveDigest(std::string_view info_chunk, const std::string& archive) {
  Result<File> file = OpenArchive(archive);
  if (!file.ok()) return file.err;
  Result<int64_t> size = file.value.FileSize();
  if (!size.ok()) return size.err;
  Result<std::string> digest = SignedDigest(info_chunk, file.value, 0, size.value);
  if (!digest.ok()) return Error(archive + ": " + digest.err.message());
  return digest;
}

// The signature document: the public key and one signature per payload,
// written by qdb so that its escaping is the reader's own.
Result<std::string> SignText(std::string_view info_chunk, const Payloads& payloads,
                             std::string_view private_pem, std::string_view public_pem) {
  qdb::toolbox doc = qdb::Initqdb();
  Error err = doc.Put(kPublicKey, std::string(public_pem));
  if (!err.ok()) return err;
  for (size_t j = 0; j < payloads.size(); ++j) {
    Result<std::string> digest = ArchiveDigest(info_chunk, payloads[j].second);
    if (!digest.ok()) return digest.err;
    Result<std::string> signature = qsign::Sign(private_pem, digest.value);
    if (!signature.ok()) return signature.err;
    // A package whose key does not match its signatures would be refused by
    // everyone who unpacks it.
    Result<bool> valid = qsign::Verify(public_pem, signature.value, digest.value);
    if (!valid.ok()) return valid.err;
    if (!valid.value) return Error("the public key does not belong to the private key");
    err = doc.Put(PkgKey(j), qdb::ByteString{signature.value});
    if (!err.ok()) return err;
  }
  return doc.Write();
}

}  // namespace

Error Pack(std::string_view path, std::string_view info, const Payloads& payloads,
           std::string_view private_pem, std::string_view public_pem) {
  Result<std::string> info_chunk = InfoText(info, payloads);
  if (!info_chunk.ok()) return info_chunk.err;
  Result<std::string> sign_chunk;
  if (!private_pem.empty()) {
    sign_chunk = SignText(info_chunk.value, payloads, private_pem, public_pem);
    if (!sign_chunk.ok()) return sign_chunk.err;
  }
  // The readers' limit of a document holds for the writer too.
  std::vector<int64_t> sizes = {static_cast<int64_t>(info_chunk.value.size()),
                                static_cast<int64_t>(sign_chunk.value.size())};
  if (CheckFrame(kSubtype, sizes) == FrameFault::kTooLarge) {
    return Error(Describe(FrameFault::kTooLarge));
  }

  Result<qsc::Writer> writer = qsc::Writer::Create(path, kSubtype);
  if (!writer.ok()) return writer.err;
  qsc::Writer& out = writer.value;
  Error err = out.Add(info_chunk.value);
  if (err.ok()) err = out.Add(sign_chunk.value);
  for (const auto& [os, archive] : payloads) {
    if (!err.ok()) return err;
    Result<File> in = OpenArchive(archive);
    if (!in.ok()) return in.err;
    Result<int64_t> size = in.value.FileSize();
    if (!size.ok()) return size.err;
    err = out.AddFrom(in.value, 0, size.value);
  }
  if (!err.ok()) return err;
  err = out.SetReserve(Reserve(info_chunk.value, sign_chunk.value));
  if (!err.ok()) return err;
  return out.Finish();
}

}  // namespace qpkg
