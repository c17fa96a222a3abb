#include "dev/status.h"

namespace dev {
namespace {

// Names longer than this are cut, so that the figures stay on the line.
constexpr size_t kNameWidth = 24;

std::string Short(const std::string& name) {
  if (name.size() <= kNameWidth) return name;
  size_t end = kNameWidth - 3;
  // Never in the middle of a character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end) + "...";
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
  std::string text = Short(name_) + "  segment " + std::to_string(progress.segment + 1) + " of " +
                     std::to_string(progress.count) + "  " + qio::Amount(progress.held);
  if (progress.length >= 0) text += " of " + qio::Amount(progress.length);
  double rate = Rate(progress.fetched, start_);
  text += RateText(rate);
  // The segments of a file are cut to one size, the last one at most that:
  // the rest of this one and as many more as follow bound what is left.
  if (progress.length >= 0 && rate > 0) {
    double left = static_cast<double>(progress.length - progress.held) +
                  static_cast<double>(progress.count - progress.segment - 1) *
                      static_cast<double>(progress.length);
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
