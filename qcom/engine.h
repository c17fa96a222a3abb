// The download engine below its transfers: Download drives it over libcurl,
// tests drive it over a simulated server and clock. Nothing here is for
// callers outside qcom and its tests.
#ifndef QCOM_ENGINE_H_
#define QCOM_ENGINE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qcom/client.h"
#include "qcom/qcom.h"
#include "qio/error.h"

namespace qcom {

using EngineClock = std::chrono::steady_clock;

// What the engine needs of its transfers and its clock.
class Link {
 public:
  virtual ~Link() = default;
  // Starts `request`; the id names it in Wait and Cancel. Sinks and checks
  // run only inside Wait.
  virtual int Start(const Request& request, BodySink sink, HeadCheck check) = 0;
  // Ends transfer `id` without a response; never from inside a sink or check.
  virtual void Cancel(int id) = 0;
  // Runs the transfers until one or more ended or `milliseconds` passed.
  virtual std::vector<std::pair<int, Response>> Wait(int milliseconds) = 0;
  virtual size_t running() const = 0;
  virtual EngineClock::time_point Now() = 0;
  // Waits `duration`, or less once a stop was requested.
  virtual void Sleep(EngineClock::duration duration) = 0;
  // The bytes the engine holds in memory for pieces without a place yet,
  // told whenever that number changes.
  virtual void Holding(size_t /*bytes*/) {}
};

// Bytes of segments that arrive before the lengths of all segments ahead of
// them are known wait in memory, up to this much in all; a transfer whose
// piece finds no room ends there, and its segment comes again once its place
// is known.
inline constexpr size_t kWaitingLimit = size_t{8} << 20;

// A segment's bytes go to its place only while the bytes of the file before
// that place not yet in it stay under this much. The places follow the
// lengths the server claims; a file grown to a place far beyond what arrived
// would be filled with zeros by some file systems up to that place.
inline constexpr int64_t kHoleLimit = int64_t{256} << 20;

// What the engine may be tuned by: the real limits, or small ones that let
// a test reach them with small segments.
struct EngineLimits {
  size_t waiting = kWaitingLimit;
  int64_t hole = kHoleLimit;
};

// Download after its checks and its lock: joins the segments into
// `output_path` over `link`.
qio::Error DownloadOver(Link& link, const std::string& base, const std::string& name, int64_t count,
                        const std::string& output_path, double& progress,
                        const DownloadOptions& options, const EngineLimits& limits = {});

}  // namespace qcom

#endif  // QCOM_ENGINE_H_
