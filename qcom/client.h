// The one HTTP client of the process: GET requests over a single libcurl
// handle, so that connections are reused from one request to the next.
// Redirects are followed here, one hop at a time, so that every hop gets the
// proxy that its own scheme calls for.
#ifndef QCOM_CLIENT_H_
#define QCOM_CLIENT_H_

#include <functional>
#include <string>
#include <string_view>

namespace qcom {

// What became of one GET.
struct Response {
  bool answered = false;  // the final response's headers arrived
  long status = 0;        // its status code, when answered
  bool complete = false;  // its whole body reached the sink
};

// Receives the body of a response with status 200, piece by piece; returns
// false to stop the transfer. Bodies of other responses are dropped unread.
using BodySink = std::function<bool(std::string_view piece)>;

// Sends a GET for `url` and follows up to 10 redirects, over http and https
// only; a redirect from https to http is refused like one to another scheme
// (the response is not answered). Blocks until the transfer ends.
Response get(const std::string& url, const BodySink& sink);

// `text` with every byte other than a letter, a digit or one of "-._~"
// percent-encoded, so that it stands in an address as one path segment.
std::string escape(std::string_view text);

// How long a transfer may go without receiving anything before it is given
// up, in seconds (60 unless changed). Tests shorten it.
void setstall(long seconds);

}  // namespace qcom

#endif  // QCOM_CLIENT_H_
