// The HTTP client of the process: Fetch sends one request at a time over a
// shared libcurl handle; Transfers runs several at once over libcurl's multi
// interface, each on a handle of its own. Connections are reused from one
// request to the next in both. Redirects are followed here, one hop at a
// time, so that every hop gets the proxy that its own scheme calls for.
#ifndef QCOM_CLIENT_H_
#define QCOM_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qcom {

// One request: a GET, a HEAD, or a GET for the rest of a file that a server
// sends only while it still has the file a validator names.
struct Request {
  Request(std::string address) : url(std::move(address)) {}  // a plain GET

  std::string url;
  bool head = false;  // headers only
  // With a validator: "Range: bytes=from-" and "If-Range: validator", sent
  // without accepting compression, so that byte positions are those of the
  // file itself. The answer is then 206 with the rest, or 200 with all of it.
  int64_t from = 0;
  std::string validator;
};

// What became of one request.
struct Response {
  bool answered = false;  // the final response's headers arrived
  long status = 0;        // its status code, when answered
  bool complete = false;  // its whole body reached the sink
  // What tells whether a later answer comes from the same file: a strong
  // ETag, else a Last-Modified date that the response's own Date shows to be
  // at least a second old (an earlier one could name two versions). Empty
  // when there is neither, or when the body came compressed.
  std::string validator;
  int64_t length = -1;  // the whole file's length, when the server told it
  int64_t first = -1;   // of a 206: the positions of its first and last byte
  int64_t last = -1;
  std::string reason;  // the reason phrase of the status line, when there was one
  // Of a 429 or 503: the seconds its Retry-After asks to wait, or -1
  // (RetryAfterSeconds).
  int64_t retry_after = -1;
  // How long the connection took to come about, in microseconds; 0 when the
  // request went over one made before.
  int64_t connect_micros = 0;
  // Not answered because no connection came about.
  bool connect_failed = false;
  // For a person, when the response was not answered or its body did not
  // arrive whole: what happened ("connection refused", "no data for 60
  // seconds"); empty otherwise.
  std::string problem;
};

// The seconds a Retry-After header `value` asks for at `now` (seconds since
// 1970): a number of seconds, or a date; at most kRetryAfterMost, 0 for a
// date past, -1 for no value or one that reads as neither.
inline constexpr int64_t kRetryAfterMost = 999999999;
int64_t RetryAfterSeconds(const std::string& value, int64_t now);

// For a person: what became of the request for `url` when it failed, as one
// sentence that names the address: "URL: the server answered 404 Not
// Found", "URL: connection refused". The address, the reason phrase and
// libcurl's words are each cut as quotes are (qio::Cut).
std::string Cause(const std::string& url, const Response& response);

// Receives the body of a response with status 200 (or 206 to a request with
// a validator), piece by piece; returns false to stop the transfer. Bodies of
// other responses are dropped unread.
using BodySink = std::function<bool(std::string_view piece)>;
// Sees the final response once its headers are in, before any body piece;
// returns false to stop the transfer there.
using HeadCheck = std::function<bool(const Response& head)>;

// Sends `request` and follows up to 10 redirects, over http and https only; a
// redirect from https to http is refused like one to another scheme (the
// response is not answered). Blocks until the transfer ends. A fault inside
// a callback ends the transfer and is raised again here.
Response Fetch(const Request& request, const BodySink& sink, const HeadCheck& check = {});

// Several requests at once, each over a connection of its own (connections
// are reused from one request to the next), all driven from the calling
// thread: sinks and checks run inside Wait. Redirects are followed as Fetch
// follows them.
class Transfers {
 public:
  Transfers();
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Starts `request`; returns the id under which Wait gives its response.
  int Start(const Request& request, BodySink sink, HeadCheck check = {});
  // Ends the transfer `id` where it is, without a response; never from
  // inside a sink or check.
  void Cancel(int id);
  // Runs the transfers until one or more ended, or `milliseconds` passed;
  // gives those that ended. A fault inside a callback is raised here.
  std::vector<std::pair<int, Response>> Wait(int milliseconds);
  size_t running() const { return slots_.size(); }

 private:
  struct Slot;
  void Launch(Slot& slot);
  void Collect(std::vector<std::pair<int, Response>>& ended);

  void* multi_ = nullptr;
  int next_id_ = 0;
  std::map<int, std::unique_ptr<Slot>> slots_;
};

// `text` with every byte other than a letter, a digit or one of "-._~"
// percent-encoded, so that it stands in an address as one path segment.
std::string PathSegment(std::string_view text);

// How long a transfer may go without receiving anything before it is given
// up, in seconds (60 unless changed). Tests shorten it.
void SetStallLimit(long seconds);

}  // namespace qcom

#endif  // QCOM_CLIENT_H_
