// What a person at a terminal sees while a download or a large unpack runs:
// one line on standard error that rewrites itself, cleared before the
// result line. Without a terminal on standard error nothing is written.
#ifndef DEV_STATUS_H_
#define DEV_STATUS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "qcom/qcom.h"
#include "qio/status.h"

namespace dev {

// Payloads up to this size unpack quickly enough to need no status line.
inline constexpr int64_t kQuietUnpack = int64_t{64} << 20;

class DownloadStatus {
 public:
  explicit DownloadStatus(const std::string& name) : name_(name) {}
  // "NAME  DONE of TOTAL  I/N segments  RATE  TIME left" over all segments,
  // for qcom::DownloadOptions::watch; the total and the time left only once known,
  // "stalled" in place of rate and time while nothing arrives.
  void Show(const qcom::Progress& progress);
  void Clear() { line_.Clear(); }
  // Whether the line is drawn at all: standard error is a terminal.
  bool shown() const { return line_.shown(); }

 private:
  qio::StatusLine line_;
  std::string name_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class UnpackStatus {
 public:
  explicit UnpackStatus(const std::string& file) : file_(file) {}
  // "FILE  checked and extracted DONE of TOTAL  RATE", for a payload larger
  // than kQuietUnpack.
  void Show(int64_t done, int64_t total);
  void Clear() { line_.Clear(); }

 private:
  qio::StatusLine line_;
  std::string file_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The average rate of `bytes` since `start`, or -1 before a second has passed.
double Rate(int64_t bytes, std::chrono::steady_clock::time_point start);

}  // namespace dev

#endif  // DEV_STATUS_H_
