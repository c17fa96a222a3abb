// The download engine's own cost, without a network: many one-byte segments
// served at once by a link in memory, into a real partial file. Prints the
// processor time for 10,000 and 100,000 segments and their ratio (target:
// at most 12, as the work grows with the segments and no faster).
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qcom/engine.h"
#include "testutil/testutil.h"

namespace {

// Answers every request at once with one byte and a validator.
class InstantLink : public qcom::Link {
 public:
  int Start(const qcom::Request& request, qcom::BodySink sink, qcom::HeadCheck check) override {
    flows_.emplace(next_, Flow{request, std::move(sink), std::move(check)});
    return next_++;
  }
  void Cancel(int id) override { flows_.erase(id); }
  size_t running() const override { return flows_.size(); }
  qcom::EngineClock::time_point Now() override { return qcom::EngineClock::now(); }
  void Sleep(qcom::EngineClock::duration) override {}
  std::vector<std::pair<int, qcom::Response>> Wait(int) override {
    std::vector<std::pair<int, qcom::Response>> ended;
    for (auto& [id, flow] : flows_) {
      qcom::Response head;
      head.answered = true;
      head.status = 200;
      head.length = 1;
      head.validator = "\"v\"";
      if (!flow.request.head && (!flow.check || flow.check(head))) flow.sink("x");
      head.complete = true;
      ended.emplace_back(id, head);
    }
    flows_.clear();
    return ended;
  }

 private:
  struct Flow {
    qcom::Request request;
    qcom::BodySink sink;
    qcom::HeadCheck check;
  };
  std::map<int, Flow> flows_;
  int next_ = 0;
};

double ProcessorSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Run(int64_t segments) {
  testutil::TempDir out(testutil::MemoryFolder());
  InstantLink link;
  double progress = 0;
  double start = ProcessorSeconds();
  qio::Error err = qcom::DownloadOver(link, "http://bench/", "pkg", segments, out / "pkg", progress,
                                      qcom::DownloadOptions{});
  double seconds = ProcessorSeconds() - start;
  if (!err.ok()) std::printf("failed: %s\n", err.message().c_str());
  return seconds;
}

}  // namespace

int main() {
  double small = Run(10000);
  double large = Run(100000);
  std::printf("one-byte segments   processor time\n");
  std::printf("10,000              %.3f s\n", small);
  std::printf("100,000             %.3f s\n", large);
  std::printf("ratio               %.1f (target at most 12)\n", large / small);
  return 0;
}
