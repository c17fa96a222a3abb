#include "testutil/packages.h"

#include <stdexcept>
#include <vector>

#include "qdb/qdb.h"
#include "qio/qio.h"
#include "qsc/qsc.h"

namespace testutil {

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
    chunks.push_back(qsc::ReadChunk(in.value, box, i).value);
  }
  qdb::toolbox signs = qdb::Initqdb();
  signs.Read(chunks[1]);
  if (!signs.Fix("public", public_pem).ok()) {
    throw std::runtime_error(from.string() + " is not signed");
  }
  chunks[1] = signs.Write().value;
  qio::Result<qsc::Writer> out = qsc::Writer::Create(to.string(), "QPKG");
  if (!out.ok()) throw std::runtime_error(out.err.message());
  for (const std::string& chunk : chunks) out.value.Add(chunk);
  out.value.SetReserve(qsc::Crc32hash(chunks[0]) + qsc::Crc32hash(chunks[1]));
  qio::Error done = out.value.Finish();
  if (!done.ok()) throw std::runtime_error(done.message());
}

}  // namespace testutil
