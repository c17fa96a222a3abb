#include "qcom/client.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <optional>

namespace qcom {
namespace {

constexpr int kMaxRedirects = 10;
// libcurl's receive buffer: every body passes through it in pieces of at most
// this size.
constexpr long kBufferSize = 256 * 1024;
long stall_seconds = 60;

// The process's libcurl state, made on first use and kept to the end.
class Client {
 public:
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    handle_ = curl_easy_init();
  }
  ~Client() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    curl_global_cleanup();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  CURL* handle() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

CURL* Handle() {
  static Client client;
  return client.handle();
}

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// libcurl reads the proxy of plain http only from the lower-case variable;
// the upper-case one is taken here. All other proxy variables, NO_PROXY
// included, libcurl reads itself.
std::optional<std::string> UpperCaseHttpProxy(const std::string& url) {
  bool http = url.size() >= 7 && curl_strnequal(url.c_str(), "http://", 7);
  if (!http || Env("http_proxy")) return std::nullopt;
  return Env("HTTP_PROXY");
}

using Clock = std::chrono::steady_clock;

// The state of one hop, shared with the callbacks.
struct Hop {
  CURL* handle;
  const BodySink* sink;
  Clock::time_point last_received = Clock::now();
  bool answered = false;
  long status = 0;
  bool stopped = false;  // the sink refused a piece
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t length = size * count;
  hop.last_received = Clock::now();
  bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  if (blank) {
    long status = 0;
    curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {  // an interim 1xx response is followed by the real one
      hop.answered = true;
      hop.status = status;
    }
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t length = size * count;
  hop.last_received = Clock::now();
  if (hop.status != 200) return length;
  if (!(*hop.sink)(std::string_view(data, length))) {
    hop.stopped = true;
    return 0;
  }
  return length;
}

// Called about once a second while a transfer runs: gives it up after the
// stall time without a header line or body bytes. (libcurl's own low-speed
// limit averages over several seconds, so after a burst it would wait longer.)
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const Hop& hop = *static_cast<const Hop*>(user);
  return Clock::now() - hop.last_received > std::chrono::seconds(stall_seconds) ? 1 : 0;
}

// Every hop starts from libcurl's defaults, so that nothing of an earlier
// request carries over except the open connections.
void Configure(CURL* curl, const std::string& url, Hop& hop) {
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // get() follows, hop by hop
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (std::optional<std::string> ca = Env("SSL_CERT_FILE")) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else {
    // On Windows the certificates the system trusts are in its own store, not
    // in a file; other systems leave this option alone and use their CA file.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  if (std::optional<std::string> proxy = UpperCaseHttpProxy(url)) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
  }
  // A connection that does not come about within the stall time is given up
  // too; once connected, OnProgress watches for silence.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stall_seconds);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &hop);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
}

bool IsHttps(const std::string& url) { return url.size() >= 8 && curl_strnequal(url.c_str(), "https://", 8); }

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Response get(const std::string& url, const BodySink& sink) {
  CURL* curl = Handle();
  if (curl == nullptr) return {};
  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    Hop hop{curl, &sink};
    Configure(curl, target, hop);
    CURLcode code = curl_easy_perform(curl);
    if (!hop.answered) return {};
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (IsRedirect(hop.status) && location != nullptr) {
      if (code != CURLE_OK || redirects == kMaxRedirects) return {};
      // Once secured, a transfer stays secured: a step down to plain http is
      // refused like a step to another scheme.
      if (IsHttps(target) && !IsHttps(location)) return {};
      target = location;
      continue;
    }
    return Response{true, hop.status, code == CURLE_OK && !hop.stopped};
  }
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void setstall(long seconds) { stall_seconds = seconds; }

}  // namespace qcom
