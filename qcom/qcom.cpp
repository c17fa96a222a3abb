#include "qcom/qcom.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "qcom/client.h"
#include "qcom/text.h"
#include "qio/folders.h"
#include "qio/qio.h"

namespace qcom {
namespace {

// A catalogue page is small; a larger body is refused before the parser
// spends memory on it.
constexpr size_t kPageLimit = 4 << 20;

// Whether `name` can stand as one file name in a folder and no more: no
// separator, no drive mark, no reference to a folder.
bool IsPlainName(std::string_view name) {
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         name != "." && name != "..";
}

// Appends the segments to `file` one after another.
qio::Error WriteSegments(const std::string& base, const std::string& name, int64_t count,
                         qio::File& file, double& progress) {
  for (int64_t i = 0; i < count; ++i) {
    progress = static_cast<double>(i) / static_cast<double>(count);
    // The name is one path segment of the address: a " ", "#", "?" or "%" in
    // it must not end the path or start a query.
    Response response = get(base + escape(name) + "." + std::to_string(i),
                            [&](std::string_view piece) { return qio::Write(file, piece).ok(); });
    if (!response.answered) return qio::Error("download fail");
    if (response.status != 200) return qio::Error("connection fail");
    if (!response.complete) return qio::Error("writing fail");
  }
  return qio::Error();
}

}  // namespace

qio::Result<std::string> Gettxt(const std::string& page_url, const std::string& id) {
  std::string body;
  Response response = get(page_url, [&](std::string_view piece) {
    if (piece.size() > kPageLimit - body.size()) return false;
    body.append(piece);
    return true;
  });
  if (!response.answered) return qio::Error("get fail");
  if (response.status != 200) return qio::Error("200 fail");
  if (!response.complete) return qio::Error("parse fail");
  std::string text = paragraphtext(body, id);
  if (text.empty()) return qio::Error("text find fail");
  return text;
}

qio::Error Download(const std::string& base_url, const std::string& name, int64_t count,
                    const std::string& output_path, double& progress) {
  progress = 0.0;
  std::string base = base_url;
  if (base.empty() || base.back() != '/') base += '/';
  if (!IsPlainName(name) || qio::IsFolder(output_path)) return qio::Error("file creation fail");

  // The segments gather in a file beside the output, which takes the
  // output's place only when all of them arrived: a failed download leaves a
  // file that was there before untouched.
  std::string temp = output_path + ".part";
  qio::Result<qio::File> file = qio::Open(temp, "w");
  if (!file.ok()) return qio::Error("file creation fail");
  qio::Error err = WriteSegments(base, name, count, file.value, progress);
  file.value.Close();
  std::error_code failed;
  if (err.ok()) {
    std::filesystem::rename(qio::NativePath(temp), qio::NativePath(output_path), failed);
    if (failed) err = qio::Error("file creation fail");
  }
  if (!err.ok()) {
    std::filesystem::remove(qio::NativePath(temp), failed);
    return err;
  }
  progress = 2.0;
  return err;
}

}  // namespace qcom
