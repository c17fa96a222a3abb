// A status line for a person who watches long work: one line on standard
// error that rewrites itself. It is drawn only while standard error is a
// terminal; otherwise nothing at all is written, so that pipes and files
// receive exactly what they would without it.
#ifndef QIO_STATUS_H_
#define QIO_STATUS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qio {

class StatusLine {
 public:
  // How often the line is drawn at most.
  static constexpr std::chrono::milliseconds kRedraw{250};

  StatusLine();  // asks once whether standard error is a terminal
  ~StatusLine() { Clear(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Whether the line is drawn at all.
  bool shown() const { return terminal_; }
  // Whether it is time to draw again: never when the line is not shown, else
  // at the first call and then once kRedraw has passed since the last
  // drawing. Costs one reading of the clock.
  bool Due();
  // Draws `text` over the last one, its control characters escaped and cut
  // to the terminal's width so that it never wraps.
  void Draw(std::string_view text);
  // Removes the line, leaving the cursor at the start of an empty line.
  void Clear();

 private:
  bool terminal_;
  size_t drawn_ = 0;  // characters on the line now
  std::chrono::steady_clock::time_point next_{};
};

// Clears the status line drawn now, if any, so that what is written next
// starts a line of its own.
void ClearStatusLine();

// A byte count for a person: "512 B", "12.3 KiB", "4.0 MiB", "1.5 GiB".
std::string Amount(int64_t bytes);
// A time span for a person: "0:07", "12:34", "1:02:03".
std::string Duration(int64_t seconds);

}  // namespace qio

#endif  // QIO_STATUS_H_
