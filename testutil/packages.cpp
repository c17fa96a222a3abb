#include "testutil/packages.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qsc/qsc.h"

namespace testutil {
namespace {

// A fixture that cannot be made is a fault of the test that asked for it.
void Check(const qio::Error& err) {
  if (!err.ok()) throw std::runtime_error(err.message());
}

}  // namespace

void WithPublicKey(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::string& public_pem) {
  qsc::toolbox box = qsc::Initqsc();
  box.Path = from.string();
  box.Chunked = true;
  qio::Result<qio::File> in = box.OpenIndexed();
  if (!in.ok() || box.Sizes.size() < 2) {
    throw std::runtime_error(from.string() + " is no package");
  }
  std::vector<std::string> chunks;
  for (size_t i = 0; i < box.Sizes.size(); ++i) {
    qio::Result<std::string> chunk = qsc::ReadChunk(in.value, box, i);
    Check(chunk.err);
    chunks.push_back(std::move(chunk.value));
  }
  qdb::toolbox signs = qdb::Initqdb();
  Check(signs.Read(chunks[1]));
  if (!signs.Fix("public", public_pem).ok()) {
    throw std::runtime_error(from.string() + " is not signed");
  }
  qio::Result<std::string> signs_text = signs.Write();
  Check(signs_text.err);
  chunks[1] = std::move(signs_text.value);
  qio::Result<qsc::Writer> out = qsc::Writer::Create(to.string(), "QPKG");
  Check(out.err);
  for (const std::string& chunk : chunks) Check(out.value.Add(chunk));
  Check(out.value.SetReserve(qsc::Crc32hash(chunks[0]) + qsc::Crc32hash(chunks[1])));
  Check(out.value.Finish());
}

}  // namespace testutil
