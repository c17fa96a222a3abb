// `qpack zip` and `qpack build`: folder archives and packages.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qdb/qdb.h"
#include "qio/atomic.h"
#include "qio/folders.h"
#include "qio/qio.h"
#include "qpack/files.h"
#include "qpack/info.h"
#include "qpack/qpack.h"
#include "qpkg/format.h"
#include "qpkg/qpkg.h"
#include "qsign/qsign.h"
#include "qzip/qzip.h"

namespace qpack {
namespace {

using qio::Error;
using qio::Result;

// The folder that is to hold `out` must be there already.
Error CheckDestination(const std::string& out) {
  std::string parent = qio::PathText(qio::NativePath(qio::LexicalAbsolute(out)).parent_path());
  if (!qio::IsFolder(parent)) return Error(out + ": there is no folder " + parent + " to hold it");
  return Error();
}

// An output inside the folder being archived would be archived too, in part.
Error CheckOutside(const std::string& out, const std::string& folder) {
  std::string inner = qio::LexicalAbsolute(out);
  std::string outer = qio::LexicalAbsolute(folder);
  if (!outer.ends_with('/')) outer += '/';
  if (inner.starts_with(outer)) return Error(out + " lies inside " + folder);
  return Error();
}

// The last part of `folder`'s absolute path: the name the folder goes under
// in its payload.
Result<std::string> FolderName(const std::string& folder) {
  std::string path = qio::LexicalAbsolute(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string name = path.substr(path.rfind('/') + 1);
  // Names the archive's folder list could not carry, or that name no folder.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("\\\n\0", 3)) != std::string::npos) {
    return Error(folder + ": its name cannot be a folder name in an archive");
  }
  return name;
}

// The info document's text, refused when it does not read or when a key of
// the catalogue entry is missing or of another kind.
Result<std::string> InfoText(const std::string& path) {
  Result<std::string> text = ReadWhole(path);
  if (!text.ok()) return text.err;
  Error err = CheckInfoText(text.value);
  if (!err.ok()) return Error(path + ": " + err.message());
  qdb::toolbox info = qdb::Initqdb();
  err = info.Read(text.value);
  if (!err.ok()) return Error(path + ": " + err.message());
  Result<Entry> entry = InfoEntry(info);
  if (!entry.ok()) return Error(path + ": " + entry.err.message());
  // A package that publish would refuse is of no use.
  err = CheckSiteName(entry.value.name);
  if (!err.ok()) return Error(path + ": " + err.message());
  err = CheckVersionForm(text.value);
  if (!err.ok()) return Error(path + ": " + err.message());
  return text;
}

// Appends to `paths` the regular files under `folder` whose owner may
// execute them, each as `prefix` + its path below `folder`.
Error AddExecutables(const std::string& folder, const std::string& prefix,
                     std::vector<std::string>& paths) {
  Result<std::vector<qio::FolderEntry>> entries = qio::ListFolder(folder);
  if (!entries.ok()) return entries.err;
  for (const qio::FolderEntry& entry : entries.value) {
    std::string path = folder + "/" + entry.name;
    if (entry.kind == qio::FolderEntry::Kind::kFolder) {
      Error err = AddExecutables(path, prefix + entry.name + "/", paths);
      if (!err.ok()) return err;
    } else if (entry.kind == qio::FolderEntry::Kind::kFile) {
      Result<bool> executable = qio::IsOwnerExecutable(path);
      if (!executable.ok()) return executable.err;
      if (executable.value) paths.push_back(prefix + entry.name);
    }
  }
  return Error();
}

// The info document with, for each payload that has executable files, their
// list under its exec key, so that unpacking gives them back their bit.
Result<std::string> WithExecutables(const std::string& info_path, const std::string& info_text,
                                    const BuildPlan& plan) {
  qdb::toolbox doc = qdb::Initqdb();
  Error err = doc.Read(info_text);
  if (!err.ok()) return Error(info_path + ": " + err.message());
  bool any = false;
  for (size_t j = 0; j < plan.payloads.size(); ++j) {
    if (!doc.Get(qpkg::ExecKey(j)).second.empty()) {
      return Error(info_path + ": " + qpkg::ExecKey(j) +
                   " is written by qpack build from the files' execute bits");
    }
    const std::string& folder = plan.payloads[j].second;
    Result<std::string> name = FolderName(folder);
    if (!name.ok()) return name.err;
    std::vector<std::string> paths;
    std::string top = qio::LexicalAbsolute(folder);
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    err = AddExecutables(top, name.value + "/", paths);
    if (!err.ok()) return err;
    if (paths.empty()) continue;
    Result<std::string> list = qpkg::ExecutableList(paths);
    if (!list.ok()) return Error(folder + ": " + list.err.message());
    err = doc.Put(qpkg::ExecKey(j), list.value);
    if (!err.ok()) return err;
    any = true;
  }
  if (!any) return info_text;
  return doc.Write();
}

Error CheckPayloads(const BuildPlan& plan) {
  if (plan.payloads.empty()) return Error("a package needs at least one payload");
  std::set<int64_t> systems;
  for (const auto& [os, folder] : plan.payloads) {
    if (os < 0) {
      return Error(qio::Format("%lld is no operating-system number", static_cast<long long>(os)));
    }
    if (!systems.insert(os).second) {
      return Error(
          qio::Format("two payloads for operating system %lld", static_cast<long long>(os)));
    }
    if (!qio::IsFolder(folder)) return Error(folder + " is not a folder");
    Error err = CheckOutside(plan.out, folder);
    if (!err.ok()) return err;
  }
  return Error();
}

// Tells `warn` of each payload that dev never picks: beside a payload for
// any system (0), which is taken first everywhere, and one for a system
// that no build of dev is for.
void WarnUnchosen(const BuildPlan& plan, const Warn& warn) {
  if (!warn) return;
  bool any = false;
  for (const auto& [os, folder] : plan.payloads) any = any || os == 0;
  for (size_t j = 0; j < plan.payloads.size(); ++j) {
    int64_t os = plan.payloads[j].first;
    std::string payload = qio::Format("payload %zu (", j) + plan.payloads[j].second + ") for " +
                          qpkg::SystemName(os) + " can never be chosen: ";
    if (os != 0 && any) {
      warn(payload + "dev takes the payload for any system (0) first, on every system");
    } else if (os > qpkg::kLastSystem) {
      warn(payload + "no build of dev is for that system");
    }
  }
}

// The private key at `key_path` and its public half, refused before any
// work when either is no key or when they are no pair.
Result<std::pair<std::string, std::string>> ReadKeys(const std::string& key_path) {
  if (key_path.ends_with(".pub.pem")) {
    return Error(key_path + " is the name of a public key; --key takes the private key, such as " +
                 key_path.substr(0, key_path.size() - 8) + ".pem");
  }
  Result<std::string> private_pem = ReadWhole(key_path);
  if (!private_pem.ok()) return private_pem.err;
  std::string public_path = PublicKeyPath(key_path);
  Result<std::string> public_file = ReadWhole(public_path);
  if (!public_file.ok()) {
    return Error("the public key " + public_path + " belongs beside " + key_path + ": " +
                 public_file.err.message());
  }
  // The package carries the key in the one layout dev accepts, whatever the
  // file's line ends and the whitespace around its block.
  Result<std::string> public_pem = qsign::CanonicalPublicKey(public_file.value);
  if (!public_pem.ok()) {
    return Error(public_path + " is not an RSA public key in PEM form (" +
                 public_pem.err.message() + ")");
  }
  // A signature of a sample digest tells both keys apart from other files
  // and shows that they belong together.
  std::string sample = qsign::Sha3_512Sum("qpack");
  Result<std::string> signature = qsign::Sign(private_pem.value, sample);
  if (!signature.ok()) {
    return Error(key_path + " is not an RSA private key in PEM form (" + signature.err.message() +
                 ")");
  }
  Result<bool> valid = qsign::Verify(public_pem.value, signature.value, sample);
  if (!valid.ok()) {
    return Error(public_path + " is not an RSA public key in PEM form (" + valid.err.message() +
                 ")");
  }
  if (!valid.value) return Error(public_path + " is not the public half of " + key_path);
  return std::make_pair(private_pem.value, public_pem.value);
}

}  // namespace

Error ZipFolder(const std::string& folder, const std::string& out) {
  if (!qio::IsFolder(folder)) return Error(folder + " is not a folder");
  Error err = CheckDestination(out);
  if (err.ok()) err = CheckOutside(out, folder);
  if (!err.ok()) return err;
  Result<qio::AtomicFile> archive = qio::AtomicFile::Create(out);
  if (!archive.ok()) return archive.err;
  err = qzip::Zip(folder, archive.value.temp_path());
  if (err.ok()) err = archive.value.Commit();
  return err;
}

Error Build(const BuildPlan& plan, const Warn& warn) {
  Result<std::string> info = InfoText(plan.info_path);
  if (!info.ok()) return info.err;
  Error err = CheckDestination(plan.out);
  if (err.ok()) err = CheckPayloads(plan);
  if (!err.ok()) return err;
  WarnUnchosen(plan, warn);
  Result<std::pair<std::string, std::string>> keys;
  if (!plan.key_path.empty()) {
    keys = ReadKeys(plan.key_path);
    if (!keys.ok()) return keys.err;
  }

  ScratchFolder scratch(plan.out);
  err = scratch.Make();
  if (!err.ok()) return err;
  qpkg::Payloads payloads;
  for (size_t j = 0; j < plan.payloads.size(); ++j) {
    const auto& [os, folder] = plan.payloads[j];
    Result<std::string> name = FolderName(folder);
    if (!name.ok()) return name.err;
    std::string archive = scratch.path() + qio::Format("payload%zu.qzip", j);
    std::string told = qio::Format("qpack: note: payload %zu (system %lld, %s): ", j,
                                   static_cast<long long>(os), folder.c_str());
    auto note = [&told](const std::string& text) { qio::PrintError(told + text + "\n"); };
    err = qzip::Zip(folder, archive, name.value, qpkg::PayloadRules(os), note);
    if (!err.ok()) return err;
    payloads.emplace_back(os, archive);
  }

  Result<std::string> info_text = WithExecutables(plan.info_path, info.value, plan);
  if (!info_text.ok()) return info_text.err;
  Result<qio::AtomicFile> package = qio::AtomicFile::Create(plan.out);
  if (!package.ok()) return package.err;
  err = qpkg::Pack(package.value.temp_path(), info_text.value, payloads, keys.value.first,
                   keys.value.second);
  if (err.ok()) err = package.value.Commit();
  return err;
}

}  // namespace qpack
