// qcom: the Retry-After header of a busy answer. Whatever a server sends,
// the wait it asks for is -1 (none) or from 0 to kRetryAfterMost seconds,
// and a value of digits alone is that many seconds.
#include <cstdint>
#include <string>

#include "fuzz/fuzzutil.h"
#include "qcom/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzutil::Require;
  std::string value(reinterpret_cast<const char*>(data), size);
  // A header value holds no NUL or line break; the client hands over what
  // libcurl found between them.
  if (value.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return 0;
  for (int64_t now : {int64_t{0}, int64_t{1767225600}, int64_t{4102444800}}) {
    int64_t seconds = qcom::RetryAfterSeconds(value, now);
    Require(seconds >= -1 && seconds <= qcom::kRetryAfterMost, "a wait out of range");
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
      Require(seconds >= 0, "digits read as no wait");
      if (value.size() <= 9) Require(seconds == std::stoll(value), "digits read as another wait");
    }
  }
  return 0;
}
