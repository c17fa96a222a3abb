#include "qcom/qcom.h"

#include <string_view>
#include <utility>
#include <vector>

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

qio::Result<std::string> Getpage(const std::string& page_url) {
  std::string body;
  Response response = get(page_url, [&](std::string_view piece) {
    if (piece.size() > kPageLimit - body.size()) return false;
    body.append(piece);
    return true;
  });
  if (!response.answered) return qio::Error("get fail");
  if (response.status != 200) return qio::Error("200 fail");
  if (!response.complete) return qio::Error("parse fail");
  return body;
}

std::vector<qio::Result<std::string>> Findtxt(std::string_view page,
                                              const std::vector<std::string>& ids) {
  std::vector<qio::Result<std::string>> found;
  for (std::string& text : paragraphtexts(page, ids)) {
    found.push_back(text.empty() ? qio::Result<std::string>(qio::Error("text find fail"))
                                 : qio::Result<std::string>(std::move(text)));
  }
  return found;
}

qio::Result<std::string> Gettxt(const std::string& page_url, const std::string& id) {
  qio::Result<std::string> page = Getpage(page_url);
  if (!page.ok()) return page.err;
  return std::move(Findtxt(page.value, {id}).front());
}

qio::Error Download(const std::string& base_url, const std::string& name, int64_t count,
                    const std::string& output_path, double& progress) {
  progress = 0.0;
  std::string base = base_url;
  if (base.empty() || base.back() != '/') base += '/';
  if (!IsPlainName(name) || qio::IsFolder(output_path)) return qio::Error("file creation fail");
  // A file of no segments is no package: nothing is asked for or written.
  if (count < 1) return qio::Error("download fail");

  // Two downloads to one output take turns; the lock file stays beside the
  // output, as removing it would let a third download past a waiting one.
  qio::Result<qio::File> lock = qio::LockFile(output_path + ".lock");
  if (!lock.ok()) return qio::Error("file creation fail");

  // The segments gather in a file beside the output, which takes the
  // output's place only when all of them arrived: a failed download leaves a
  // file that was there before untouched. The file is made new, never through
  // a link planted there; a stale one (a link included) is removed first.
  std::string temp = output_path + ".part";
  if (!qio::RemoveFile(temp).ok()) return qio::Error("file creation fail");
  qio::Result<qio::File> file = qio::Open(temp, "n");
  if (!file.ok()) return qio::Error("file creation fail");
  qio::Error err = WriteSegments(base, name, count, file.value, progress);
  // The bytes reach the disk before the new name does, so that a power loss
  // never leaves a short file under the output's name.
  if (err.ok() && !qio::Sync(file.value).ok()) err = qio::Error("writing fail");
  file.value.Close();
  if (err.ok() && !qio::Replace(temp, output_path).ok()) err = qio::Error("file creation fail");
  if (!err.ok()) {
    (void)qio::RemoveFile(temp);  // the reason is `err`
    return err;
  }
  progress = 2.0;
  return err;
}

}  // namespace qcom
