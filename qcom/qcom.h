// Web access: the text of one paragraph of a web page, and files that a web
// site stores as numbered segments. Nothing here prints; every failure comes
// back as an error value with one fixed message, a kind (kNetwork for a
// request, kIo for a file, kStopped after RequestStop) and a cause: one
// sentence for a person that names the address or file and what happened,
// ending with the next step where there is one.
#ifndef QCOM_QCOM_H_
#define QCOM_QCOM_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "qio/error.h"

namespace qcom {

// Asks every transfer under way, and every later one, to end at once. Safe
// to call from a signal handler: it only sets a lock-free atomic flag.
void RequestStop();
bool StopRequested();
// Lowers the flag again (for tests that stop and then go on).
void ClearStop();
// Whether work that ends cleanly on RequestStop runs now (a Download); a
// signal handler lets the signal take its default course otherwise, as
// nothing would notice the flag. Async-signal-safe.
bool Stoppable();
// Marks such work for its lifetime.
class StoppableWork {
 public:
  StoppableWork();
  ~StoppableWork();
  StoppableWork(const StoppableWork&) = delete;
  StoppableWork& operator=(const StoppableWork&) = delete;
};

// The text content of every p element with id `id` in the page at
// `page_url`, joined in document order. Fails with "get fail" (the request
// failed), "200 fail" (final status not 200), "parse fail" (the body could not
// be read, or its document would pass the reader's bounds) or "text find
// fail" (no text, or an id that forms no selector).
qio::Result<std::string> Gettxt(const std::string& page_url, const std::string& id);

// The two halves of Gettxt, so that one fetch and one parse of a page serve
// several ids. FetchPage fetches the page whole ("get fail", "200 fail",
// "parse fail"); ParagraphTexts gives, for each id in order, its paragraphs' text or
// "text find fail", or "parse fail" for every id of a page beyond the
// reader's bounds.
qio::Result<std::string> FetchPage(const std::string& page_url);
std::vector<qio::Result<std::string>> ParagraphTexts(std::string_view page,
                                                     const std::vector<std::string>& ids);

// Where a download stands, for a person watching it.
struct Progress {
  int64_t segment = 0;  // the first segment not yet whole, from 0
  int64_t count = 0;    // of how many
  int64_t held = 0;     // bytes of that segment in the file so far
  int64_t length = -1;  // the segment's whole length, when the server told it
  int64_t fetched = 0;  // bytes received by this download, for its rate
  int64_t done = 0;     // bytes of the whole file in the partial file so far
  // The whole file's length: the size the catalogue vouches for, else known
  // sizes plus, for segments not yet answered, the length of segment 0 (the
  // last one counted at most that); -1 before any length is known.
  int64_t total = -1;
  bool stalled = false;  // nothing arrived for a few seconds
};

// The most segments fetched at once unless a download asks for another
// number, and the most it may ask for.
inline constexpr int kAtOnce = 8;
inline constexpr int kMostAtOnce = 32;

// What a download continues from and whom it tells how it goes.
struct DownloadOptions {
  // The catalogue entry's version: what was kept of another version is
  // never continued.
  double version = 0;
  // Called before each segment and for each piece received; may be empty.
  std::function<void(const Progress&)> watch{};
  // Called with a note for a person: a download that continues what an
  // earlier one kept, or one that waits for another of the same output.
  std::function<void(const std::string&)> note{};
  // The most segments fetched at once; 1 fetches them one after another, over
  // one connection. A download starts with two (all of them across a long
  // link) and adds more while the rate grows; a server that answers 429 or
  // 503, refuses a connection or is slow to connect gets fewer, and so does
  // a process with few open files left.
  int at_once = kAtOnce;
  // The most connections the process has room for; Download sets it from
  // the open files left. Besides the transfers at_once counts, a download
  // may connect once more for each transfer in its last round trip, whose
  // next segment is asked for on another connection meanwhile.
  int connections = std::numeric_limits<int>::max();
  // What the catalogue entry vouches the joined file is: its size in bytes
  // (-1: not said) and its SHA-256 in lower-case hex (empty: not said).
  int64_t size = -1;
  std::string sha256{};
};

// Whether the file at `path` is the one a catalogue entry vouches for: it
// has `size` bytes (unless size is -1) and the SHA-256 `sha256` (lower-case
// hex); never when `sha256` is empty or the file cannot be read.
bool IsVouchedFile(const std::string& path, int64_t size, const std::string& sha256);

// The files a download keeps beside its output: `output_path` + these.
inline constexpr std::string_view kLockEnd = ".lock";
inline constexpr std::string_view kPartEnd = ".part";
inline constexpr std::string_view kStateEnd = ".part.state";

// Joins the segments 0 ... count-1 of `name` under base_url, each at base_url
// + SegmentName (qcom/site.h; "/" is added to a base that lacks it), into the
// file `output_path`, which is replaced only
// once all of them arrived, flushed to disk. Two downloads to one output
// take turns through the lock file `output_path` + ".lock", which stays;
// the waiting one tells `note`, and a stop ends its wait.
//
// Up to `options.at_once` segments come at once, the first one alone until
// it is answered; segment i is written in `output_path` + ".part" after the
// lengths of segments 0 ... i-1. What the download holds follows what
// arrived, never `count`: bytes whose place is not known yet wait in memory
// up to a bound, past which their transfer ends and comes again later. When a download fails or is
// stopped, that file stays, with `output_path` + ".part.state" beside it, as long as some of it can
// serve again; the state is rewritten every few seconds while bytes arrive, always after the
// partial file was flushed. The next download of the same base, version and count asks the server
// (HEAD, several at once) whether each whole segment is still the same file (same validator and
// length), and continues every segment that broke off with a range request under If-Range. A
// segment that changed has it and the ones after it fetched from their start; so does a server that
// ignores ranges or gives no validators, and a range answer that is not the rest of the same file
// (a Content-Range that starts elsewhere or ends before the file's last byte, another validator
// than the one sent, or fewer or more bytes than its range); a state file or partial file that
// makes no sense is removed and the download starts over. Busy answers (429, 503) to any request,
// HEAD included, are asked again after their Retry-After or a pause, a few times at most. Before it
// succeeds, the segment whose bytes an answer vouched for first is asked about once more (HEAD): if
// it changed, the site was republished meanwhile and the download fails ("download fail") keeping
// nothing.
// Success removes both files.
//
// When `options` give a size, no byte is written past it, and an answer that
// brings one fails the download ("download fail"). When they give a size or
// a SHA-256, the joined file must have them before it replaces the output;
// otherwise the download fails ("download fail") and keeps nothing, as the
// segments joined are not one whole version of the file.
//
// `progress` ends as the share of segments whole from the first on, or 2.0
// on success. Fails with "file creation fail" (a name that is no plain file
// name, or no file to write), "download fail" (a count below 1, for which
// nothing is requested or written, a request that failed, a stop, a
// republish, or no open file left for a connection), "connection fail" (a status not 200, or 429
// and 503 too often) or "writing fail" (a body broke off or could not be written). After the first
// failing segment no more are started; those under way finish and are kept. A stop (RequestStop)
// ends every transfer at once, keeps every byte that arrived, and fails with kind kStopped.
qio::Error Download(const std::string& base_url, const std::string& name, int64_t count,
                    const std::string& output_path, double& progress,
                    const DownloadOptions& options = {});

}  // namespace qcom

#endif  // QCOM_QCOM_H_
