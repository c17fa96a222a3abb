#include "qcom/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "qcom/qcom.h"
#include "qio/text.h"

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
  // A new handle in place of the old one, whose connections close.
  void Renew() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
    handle_ = curl_easy_init();
  }

 private:
  CURL* handle_ = nullptr;
};

Client& Shared() {
  static Client client;
  return client;
}

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Whether `url` starts with `scheme` ("http://", say), in any case.
bool HasScheme(const std::string& url, std::string_view scheme) {
  return url.size() >= scheme.size() && curl_strnequal(url.c_str(), scheme.data(), scheme.size());
}

// libcurl reads the proxy of plain http only from the lower-case variable;
// the upper-case one is taken here. All other proxy variables, NO_PROXY
// included, libcurl reads itself.
std::optional<std::string> UpperCaseHttpProxy(const std::string& url) {
  if (!HasScheme(url, "http://") || Env("http_proxy")) return std::nullopt;
  return Env("HTTP_PROXY");
}

using Clock = std::chrono::steady_clock;

// The state of one hop, shared with the callbacks.
struct Hop {
  CURL* handle;
  const Request* request;
  const BodySink* sink;
  const HeadCheck* check;
  Clock::time_point last_received = Clock::now();
  Response head{};                   // filled once the final response's headers are in
  std::string reason{};              // of the latest status line
  bool stopped = false;              // the sink or the check refused
  bool stalled = false;              // given up after the stall time
  char error[CURL_ERROR_SIZE] = {};  // libcurl's own words for a failure
  std::exception_ptr fault{};        // raised inside a callback, raised again after the transfer
};

// The value of the response header `name`, or "" when it is missing.
std::string Header(CURL* curl, const char* name) {
  struct curl_header* header = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return "";
  return header->value;
}

// A strong ETag, else (with no ETag at all) a Last-Modified date at least a
// second older than the response's Date; "" when neither can tell two
// versions of a file apart. A weak ETag may stay while the bytes change.
std::string Validator(CURL* curl) {
  std::string etag = Header(curl, "ETag");
  if (!etag.empty()) {
    bool strong = etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
    return strong ? etag : "";
  }
  std::string modified = Header(curl, "Last-Modified");
  time_t modified_at = curl_getdate(modified.c_str(), nullptr);
  time_t date = curl_getdate(Header(curl, "Date").c_str(), nullptr);
  if (modified_at < 0 || date < 0 || date - modified_at < 1) return "";
  return modified;
}

// "bytes FIRST-LAST/LENGTH": sets the range and the whole length.
void ReadContentRange(const std::string& text, Response& head) {
  long long first = 0, last = 0, length = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "bytes %lld-%lld/%lld%c", &first, &last, &length, &end) == 3 &&
      first >= 0 && first <= last && last < length) {
    head.first = first;
    head.last = last;
    head.length = length;
  }
}

int64_t RetryAfter(CURL* curl) {
  return RetryAfterSeconds(Header(curl, "Retry-After"), static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace

int64_t RetryAfterSeconds(const std::string& value, int64_t now) {
  if (value.empty()) return -1;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    return value.size() > 9 ? kRetryAfterMost : std::stoll(value);
  }
  time_t at = curl_getdate(value.c_str(), nullptr);
  if (at < 0) return -1;
  int64_t seconds = static_cast<int64_t>(at) - std::min<int64_t>(now, static_cast<int64_t>(at));
  return std::min(seconds, kRetryAfterMost);
}

namespace {

// The final response's headers, as the caller sees them.
Response ReadHead(CURL* curl, long status) {
  Response head;
  head.answered = true;
  head.status = status;
  if (status == 429 || status == 503) head.retry_after = RetryAfter(curl);
  long connects = 0;
  curl_off_t connect = 0;
  if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0 &&
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect) == CURLE_OK) {
    head.connect_micros = connect;
  }
  std::string encoding = Header(curl, "Content-Encoding");
  if (!encoding.empty() && !curl_strequal(encoding.c_str(), "identity")) return head;
  head.validator = Validator(curl);
  if (status == 206) {
    ReadContentRange(Header(curl, "Content-Range"), head);
  } else {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
      head.length = length;
    }
  }
  return head;
}

// "HTTP/1.1 404 Not Found\r\n" gives "Not Found"; HTTP/2 has no phrase. A
// server's phrase is cut as any quote is.
std::string ReasonPhrase(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  size_t code = line.find(' ');
  if (code == std::string_view::npos) return "";
  size_t phrase = line.find(' ', code + 1);
  if (phrase == std::string_view::npos) return "";
  return qio::Cut(line.substr(phrase + 1));
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One header line of the response; 0 ends the transfer.
size_t TakeHeaderLine(Hop& hop, const char* data, size_t length) {
  hop.last_received = Clock::now();
  bool blank =
      (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
  if (!blank) {
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) hop.reason = ReasonPhrase(line);
    return length;
  }
  long status = 0;
  if (curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  if (status < 200) return length;  // an interim 1xx response is followed by the real one
  hop.head = ReadHead(hop.handle, status);
  hop.head.reason = hop.reason;
  // A redirect is followed by Fetch; only the final response is shown.
  if (*hop.check && !IsRedirect(status) && !(*hop.check)(hop.head)) {
    hop.stopped = true;
    return 0;
  }
  return length;
}

// One piece of the body; 0 ends the transfer.
size_t TakeBody(Hop& hop, const char* data, size_t length) {
  hop.last_received = Clock::now();
  bool wanted =
      hop.head.status == 200 || (hop.head.status == 206 && !hop.request->validator.empty());
  if (!wanted) return length;
  if (!(*hop.sink)(std::string_view(data, length))) {
    hop.stopped = true;
    return 0;
  }
  return length;
}

// No exception may unwind through libcurl's frames: a callback's work runs
// here, which keeps an exception for Fetch to raise again and ends the
// transfer.
template <typename Work>
size_t Guarded(Hop& hop, Work work) {
  try {
    return work();
  } catch (...) {
    hop.fault = std::current_exception();
    return 0;
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  return Guarded(hop, [&] { return TakeHeaderLine(hop, data, size * count); });
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  return Guarded(hop, [&] { return TakeBody(hop, data, size * count); });
}

// Called about once a second while a transfer runs: gives it up after the
// stall time without a header line or body bytes. (libcurl's own low-speed
// limit averages over several seconds, so after a burst it would wait longer.)
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  Hop& hop = *static_cast<Hop*>(user);
  if (StopRequested()) return 1;
  hop.stalled = Clock::now() - hop.last_received > std::chrono::seconds(stall_seconds);
  return hop.stalled ? 1 : 0;
}

// What happened to a transfer that ended with `code`, in words for a person.
std::string Problem(CURLcode code, const Hop& hop) {
  if (StopRequested() && code == CURLE_ABORTED_BY_CALLBACK) return "stopped";
  if (hop.stalled) return "no data for " + std::to_string(stall_seconds) + " seconds";
  // libcurl's words may quote an address the server sent.
  std::string detail = qio::Cut(hop.error[0] != '\0' ? hop.error : curl_easy_strerror(code));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "name not resolved (" + detail + ")";
    case CURLE_COULDNT_CONNECT:
      return "connection refused (" + detail + ")";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
      return "certificate problem (" + detail + ")";
    case CURLE_OPERATION_TIMEDOUT:
      return "no connection within " + std::to_string(stall_seconds) + " seconds";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "the body broke off (" + detail + ")";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "not an http or https address (" + detail + ")";
    case CURLE_URL_MALFORMAT:
      return "not an address (" + detail + ")";
    default:
      return detail;
  }
}

// Sets one option; the first option that libcurl refuses is kept in
// `refused`, with libcurl's reason.
template <typename T>
void Set(CURL* curl, CURLoption option, const char* name, T value, std::string& refused) {
  CURLcode code = curl_easy_setopt(curl, option, value);
  if (code != CURLE_OK && refused.empty()) {
    refused = std::string(name) + ": " + curl_easy_strerror(code);
  }
}
#define QCOM_SET(curl, option, value) Set(curl, option, #option, value, refused)

// Every hop starts from libcurl's defaults, so that nothing of an earlier
// request carries over except the open connections. Returns the first option
// that libcurl refused, or "".
std::string Configure(CURL* curl, const std::string& url, Hop& hop, curl_slist* headers) {
  std::string refused;
  curl_easy_reset(curl);
  QCOM_SET(curl, CURLOPT_URL, url.c_str());
  QCOM_SET(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  QCOM_SET(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  QCOM_SET(curl, CURLOPT_FOLLOWLOCATION, 0L);  // Fetch follows, hop by hop
  // A range counts bytes of what is sent, so a ranged request takes the file
  // as it is.
  if (hop.request->validator.empty()) QCOM_SET(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (hop.request->head) QCOM_SET(curl, CURLOPT_NOBODY, 1L);
  if (headers != nullptr) QCOM_SET(curl, CURLOPT_HTTPHEADER, headers);
  QCOM_SET(curl, CURLOPT_NOSIGNAL, 1L);
  QCOM_SET(curl, CURLOPT_BUFFERSIZE, kBufferSize);
  QCOM_SET(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  QCOM_SET(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (std::optional<std::string> ca = Env("SSL_CERT_FILE")) {
    QCOM_SET(curl, CURLOPT_CAINFO, ca->c_str());
    QCOM_SET(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
    // On Windows the certificates the system trusts are in its own store, not
    // in a file; other systems leave this option alone and use their CA file.
    QCOM_SET(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  if (std::optional<std::string> proxy = UpperCaseHttpProxy(url)) {
    QCOM_SET(curl, CURLOPT_PROXY, proxy->c_str());
  }
  // A connection that does not come about within the stall time is given up
  // too; once connected, OnProgress watches for silence.
  QCOM_SET(curl, CURLOPT_CONNECTTIMEOUT, stall_seconds);
  QCOM_SET(curl, CURLOPT_ERRORBUFFER, hop.error);
  QCOM_SET(curl, CURLOPT_NOPROGRESS, 0L);
  QCOM_SET(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  QCOM_SET(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&hop));
  QCOM_SET(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  QCOM_SET(curl, CURLOPT_HEADERDATA, static_cast<void*>(&hop));
  QCOM_SET(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  QCOM_SET(curl, CURLOPT_WRITEDATA, static_cast<void*>(&hop));
  return refused;
}

// The request's own header lines, freed with the object.
class HeaderList {
 public:
  explicit HeaderList(const Request& request) {
    if (request.validator.empty()) return;
    Add("Range: bytes=" + std::to_string(request.from) + "-");
    Add("If-Range: " + request.validator);
  }
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  curl_slist* lines() const { return list_; }

 private:
  void Add(const std::string& line) {
    curl_slist* longer = curl_slist_append(list_, line.c_str());
    if (longer == nullptr) throw std::bad_alloc();
    list_ = longer;
  }
  curl_slist* list_ = nullptr;
};

Response Unanswered(std::string problem) {
  Response response;
  response.problem = std::move(problem);
  return response;
}

// What one hop that ended with `code` gives: the response, or nothing when
// a redirect is to be followed to the new `target`.
std::optional<Response> AfterHop(const Hop& hop, CURLcode code, std::string& target,
                                 int redirects) {
  if (hop.fault) std::rethrow_exception(hop.fault);
  if (!hop.head.answered) {
    Response response = Unanswered(Problem(code, hop));
    response.connect_failed = code == CURLE_COULDNT_CONNECT;
    return response;
  }
  char* location = nullptr;
  if (curl_easy_getinfo(hop.handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK)
    location = nullptr;
  if (IsRedirect(hop.head.status) && location != nullptr) {
    if (code != CURLE_OK) return Unanswered(Problem(code, hop));
    if (redirects == kMaxRedirects) {
      return Unanswered("more than " + std::to_string(kMaxRedirects) + " redirects");
    }
    if (!HasScheme(location, "http://") && !HasScheme(location, "https://")) {
      return Unanswered(std::string("a redirect to ") + location + ", no http or https address");
    }
    // Once secured, a transfer stays secured: a step down to plain http is
    // refused like a step to another scheme.
    if (HasScheme(target, "https://") && !HasScheme(location, "https://")) {
      return Unanswered(std::string("a redirect from https down to ") + location);
    }
    target = location;
    return std::nullopt;
  }
  Response response = hop.head;
  response.complete = code == CURLE_OK && !hop.stopped;
  if (!response.complete && !hop.stopped) response.problem = Problem(code, hop);
  return response;
}

}  // namespace

std::string Cause(const std::string& full_url, const Response& response) {
  std::string url = qio::Cut(full_url);
  if (!response.answered) {
    return url + ": " + (response.problem.empty() ? "no answer" : response.problem);
  }
  if (response.status != 200 && response.status != 206) {
    std::string status = std::to_string(response.status);
    if (!response.reason.empty()) status += " " + response.reason;
    return url + ": the server answered " + status;
  }
  return url + ": " + (response.problem.empty() ? "the body broke off" : response.problem);
}

Response Fetch(const Request& request, const BodySink& sink, const HeadCheck& check) {
  CURL* curl = Shared().handle();
  if (curl == nullptr) return {};
  HeaderList headers(request);
  std::string target = request.url;
  for (int redirects = 0;; ++redirects) {
    Hop hop{curl, &request, &sink, &check};
    // After some failed transfers (one refused for its scheme among them)
    // libcurl 7.88 keeps a handle that refuses a new buffer size until its
    // next transfer: a new handle takes its place. An option that a new
    // handle refuses is a fault of the build, never something to go on
    // without.
    if (!Configure(curl, target, hop, headers.lines()).empty()) {
      Shared().Renew();
      curl = hop.handle = Shared().handle();
      if (curl == nullptr) return {};
      std::string refused = Configure(curl, target, hop, headers.lines());
      if (!refused.empty()) throw std::runtime_error("libcurl refused " + refused);
    }
    CURLcode code = curl_easy_perform(curl);
    if (std::optional<Response> response = AfterHop(hop, code, target, redirects)) {
      return *response;
    }
  }
}

// One transfer of a Transfers: its own handle, and what its hops share.
struct Transfers::Slot {
  explicit Slot(const Request& r, BodySink s, HeadCheck c)
      : request(r), sink(std::move(s)), check(std::move(c)), headers(request), target(r.url) {}
  ~Slot() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  Request request;
  BodySink sink;
  HeadCheck check;
  HeaderList headers;
  std::string target;
  int redirects = 0;
  CURL* handle = nullptr;
  std::unique_ptr<Hop> hop;
};

Transfers::Transfers() {
  Shared();  // libcurl's global state comes first
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::bad_alloc();
  // Every transfer gets a connection of its own: under loss one connection
  // is the limit, however many streams it carries.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
}

Transfers::~Transfers() {
  for (auto& [id, slot] : slots_) curl_multi_remove_handle(multi_, slot->handle);
  slots_.clear();
  curl_multi_cleanup(multi_);
}

int Transfers::Start(const Request& request, BodySink sink, HeadCheck check) {
  int id = next_id_++;
  auto slot = std::make_unique<Slot>(request, std::move(sink), std::move(check));
  slot->handle = curl_easy_init();
  if (slot->handle == nullptr) throw std::bad_alloc();
  Slot& added = *slot;
  slots_.emplace(id, std::move(slot));
  Launch(added);
  return id;
}

// Configures the slot's handle for its next hop and hands it to libcurl.
void Transfers::Launch(Slot& slot) {
  slot.hop = std::make_unique<Hop>(Hop{slot.handle, &slot.request, &slot.sink, &slot.check});
  std::string refused = Configure(slot.handle, slot.target, *slot.hop, slot.headers.lines());
  if (!refused.empty()) throw std::runtime_error("libcurl refused " + refused);
  // Configure starts from libcurl's defaults; the slot is found again by this.
  curl_easy_setopt(slot.handle, CURLOPT_PRIVATE, static_cast<void*>(&slot));
  if (curl_multi_add_handle(multi_, slot.handle) != CURLM_OK) throw std::bad_alloc();
}

void Transfers::Cancel(int id) {
  auto found = slots_.find(id);
  if (found == slots_.end()) return;
  curl_multi_remove_handle(multi_, found->second->handle);
  slots_.erase(found);
}

std::vector<std::pair<int, Response>> Transfers::Wait(int milliseconds) {
  std::vector<std::pair<int, Response>> ended;
  int running = 0;
  curl_multi_perform(multi_, &running);
  Collect(ended);
  if (!ended.empty() || slots_.empty()) return ended;
  curl_multi_poll(multi_, nullptr, 0, milliseconds, nullptr);
  curl_multi_perform(multi_, &running);
  Collect(ended);
  return ended;
}

// Takes the transfers that libcurl finished: a redirect goes on with its
// next hop, anything else ends.
void Transfers::Collect(std::vector<std::pair<int, Response>>& ended) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* data = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &data);
    Slot& slot = *static_cast<Slot*>(data);
    CURLcode code = message->data.result;
    curl_multi_remove_handle(multi_, slot.handle);
    if (slot.hop->fault) std::rethrow_exception(slot.hop->fault);
    std::optional<Response> response = AfterHop(*slot.hop, code, slot.target, slot.redirects++);
    if (!response) {
      Launch(slot);
      continue;
    }
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.get() != &slot) continue;
      ended.emplace_back(it->first, std::move(*response));
      slots_.erase(it);
      break;
    }
  }
}

std::string PathSegment(std::string_view text) {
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

void SetStallLimit(long seconds) { stall_seconds = seconds; }

}  // namespace qcom
