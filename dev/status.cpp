#include "dev/status.h"

#include <algorithm>

#include "qio/text.h"

namespace dev {
namespace {

// Names longer than this are cut, so that the figures stay on the line.
constexpr size_t kNameWidth = 24;

// A name from outside, on one line and cut short, "..." included.
std::string Short(const std::string& outside) {
  std::string name = qio::VisibleLine(outside);
  if (name.size() <= kNameWidth) return name;
  return qio::Cut(name, kNameWidth - 3);
}

std::string RateText(double rate) {
  return rate < 0 ? "" : "  " + qio::Amount(static_cast<int64_t>(rate)) + "/s";
}

}  // namespace

double Rate(int64_t bytes, std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  if (spent.count() < 1) return -1;
  return static_cast<double>(bytes) / spent.count();
}

void DownloadStatus::Show(const qcom::Progress& progress) {
  if (!line_.Due()) return;
  std::string text = Short(name_) + "  " + qio::Amount(progress.done);
  if (progress.total >= 0) text += " of " + qio::Amount(progress.total);
  text +=
      "  " + std::to_string(progress.segment) + "/" + std::to_string(progress.count) + " segments";
  if (progress.stalled) {
    line_.Draw(text + "  stalled");
    return;
  }
  double rate = Rate(progress.fetched, start_);
  text += RateText(rate);
  // The total is the size the catalogue vouches for, else every length the
  // server told and the length of segment 0 for the rest, of which only the
  // last one may be shorter.
  if (progress.total >= 0 && rate > 0) {
    double left = static_cast<double>(std::max<int64_t>(0, progress.total - progress.done));
    text += "  " + qio::Duration(static_cast<int64_t>(left / rate)) + " left";
  }
  line_.Draw(text);
}

void UnpackStatus::Show(int64_t done, int64_t total) {
  if (total <= kQuietUnpack || !line_.Due()) return;
  line_.Draw(Short(file_) + "  checked and extracted " + qio::Amount(done) + " of " +
             qio::Amount(total) + RateText(Rate(done, start_)));
}

}  // namespace dev
