#include "qio/status.h"

#include "qio/platform.h"
#include "qio/qio.h"

namespace qio {
namespace {

// The line that has text on the terminal now; one at a time is drawn.
StatusLine* drawn_line = nullptr;

}  // namespace

StatusLine::StatusLine() : terminal_(platform::StderrIsTerminal()) {}

bool StatusLine::Due() {
  if (!terminal_) return false;
  auto now = std::chrono::steady_clock::now();
  if (now < next_) return false;
  // Counted from now, so a long pause is followed by one drawing, not a burst.
  next_ = now + kRedraw;
  return true;
}

void StatusLine::Draw(std::string_view text) {
  if (!terminal_) return;
  // The last column stays free: a line that fills it wraps on some terminals.
  int width = platform::StderrWidth();
  size_t room = width > 1 ? static_cast<size_t>(width - 1) : 79;
  std::string visible = Visible(text);
  std::string_view shown = FirstCodePoints(visible, room);
  size_t characters = CodePoints(shown);
  std::string line = "\r" + std::string(shown);
  if (characters < drawn_) line += std::string(drawn_ - characters, ' ');
  drawn_ = characters;
  drawn_line = this;
  platform::WriteStderr(line);
}

void StatusLine::Clear() {
  if (drawn_line == this) drawn_line = nullptr;
  if (!terminal_ || drawn_ == 0) return;
  platform::WriteStderr("\r" + std::string(drawn_, ' ') + "\r");
  drawn_ = 0;
}

void ClearStatusLine() {
  if (drawn_line != nullptr) drawn_line->Clear();
}

std::string Amount(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1572864 bytes are 1536 KiB, then 1.5 MiB; EiB is the last unit, however large the value.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return Format("%.1f %s", value, kUnits[unit]);
}

std::string Duration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  int64_t hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
  if (hours > 0) {
    return Format("%lld:%02lld:%02lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(rest));
  }
  return Format("%lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(rest));
}

}  // namespace qio
