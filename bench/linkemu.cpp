// linkemu: a network link between two network namespaces, emulated in user
// space for kernels without a queueing discipline that delays and drops.
//
//   linkemu [--delay-ms D] [--loss P] [--rate-mbit R] [--queue-bytes Q]
//           [--slots N] [--seed S] NS_A NS_B DEV
//
// It creates the TUN device DEV in each of the two namespaces (a name under
// /run/netns/, or a path such as /proc/PID/ns/net), prints "ready" on
// standard output once both exist, and then forwards every IP packet read
// from one device to the other until SIGINT or SIGTERM. The caller brings
// the devices up and gives them addresses. Both directions behave alike:
//
// - each packet is lost with probability P (0 <= P < 1), independently;
// - it then waits for the line, which sends R Mbit/s (0: no limit), behind a
//   drop-tail queue of Q bytes (default: one round trip's worth at R, at
//   least 64 packets of 1500 bytes): a packet that finds the queue full is
//   dropped, as on a router;
// - once sent it arrives D ms later (the one-way delay: half the round trip).
//
// Because the delay is the same for every packet and the line sends in
// order, a packet's arrival time is fixed when it is read, and arrival
// times only grow: each direction is one FIFO of (slot, arrival time), and
// the next wake-up is the earlier of the two heads. Packets live in N
// preallocated slots (default 16384 of 2 KiB); none is allocated per packet.
// On exit it prints each direction's counts on standard error.
//
// Linux only: TUN devices and setns. Built with the benchmarks; the
// download benchmark (bench/download-bench) runs it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kSlotBytes = 2048;  // above the devices' MTU of 1500
constexpr int kReadBurst = 64;       // packets read from one device per wake-up
constexpr int64_t kNanosPerSecond = 1000000000;

struct LinkSettings {
  int64_t delay_ns = 0;
  double loss = 0;
  double rate_bits_per_second = 0;  // 0: no limit
  int64_t queue_bytes = 0;          // 0: one round trip's worth at the rate
  size_t slots = 16384;
  uint64_t seed = 1;
};

int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * kNanosPerSecond + t.tv_nsec;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "linkemu: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Fixed packet buffers handed out by index.
class SlotPool {
 public:
  explicit SlotPool(size_t count) : bytes_(count * kSlotBytes), lengths_(count) {
    free_.reserve(count);
    for (size_t i = count; i > 0; --i) free_.push_back(static_cast<uint32_t>(i - 1));
  }
  bool Empty() const { return free_.empty(); }
  uint32_t Take() {
    uint32_t slot = free_.back();
    free_.pop_back();
    return slot;
  }
  void Give(uint32_t slot) { free_.push_back(slot); }
  size_t Count() const { return lengths_.size(); }
  unsigned char* Bytes(uint32_t slot) { return &bytes_[slot * kSlotBytes]; }
  size_t& Length(uint32_t slot) { return lengths_[slot]; }

 private:
  std::vector<unsigned char> bytes_;
  std::vector<size_t> lengths_;
  std::vector<uint32_t> free_;
};

// xorshift64*: enough for independent losses, and repeatable by seed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed ? seed : 1) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }

 private:
  uint64_t state_;
};

struct Counts {
  uint64_t forwarded = 0, lost = 0, queue_full = 0, no_slot = 0, refused = 0, bytes = 0;
};

// One direction: packets read from `in`, written to `out` once due.
class Direction {
 public:
  Direction(const char* name, int in, int out, const LinkSettings& link, SlotPool& pool)
      : name_(name),
        in_(in),
        out_(out),
        link_(link),
        pool_(pool),
        random_(link.seed ^ in),
        ring_(pool.Count()) {
    double threshold = std::ldexp(link.loss, 64);
    loss_threshold_ = link.loss <= 0 ? 0 : static_cast<uint64_t>(threshold);
  }

  int In() const { return in_; }

  // Reads what the device holds, up to a burst, and queues or drops each.
  void Read(int64_t now) {
    for (int i = 0; i < kReadBurst; ++i) {
      if (pool_.Empty()) {
        // Drained all the same, so that a full pool never spins the loop.
        unsigned char scratch[kSlotBytes];
        if (read(in_, scratch, sizeof scratch) < 0) return;
        ++counts_.no_slot;
        continue;
      }
      uint32_t slot = pool_.Take();
      ssize_t n = read(in_, pool_.Bytes(slot), kSlotBytes);
      if (n <= 0) {
        pool_.Give(slot);
        if (n < 0 && errno != EAGAIN && errno != EINTR) Fail(std::string(name_) + ": read");
        return;
      }
      pool_.Length(slot) = static_cast<size_t>(n);
      Admit(slot, now);
    }
  }

  // Writes every packet that is due; a device that refuses one keeps it for
  // the next wake-up.
  void Deliver(int64_t now) {
    while (size_ > 0 && ring_[head_].due <= now) {
      uint32_t slot = ring_[head_].slot;
      ssize_t n = write(out_, pool_.Bytes(slot), pool_.Length(slot));
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0 && errno != EINVAL && errno != EIO) Fail(std::string(name_) + ": write");
      // A device that is down refuses what it is handed, as a cut cable would.
      if (n < 0) {
        ++counts_.refused;
      } else {
        ++counts_.forwarded;
        counts_.bytes += pool_.Length(slot);
      }
      pool_.Give(slot);
      head_ = (head_ + 1) % ring_.size();
      --size_;
    }
  }

  // The time of the next packet due, or -1 when none waits.
  int64_t NextDue() const { return size_ > 0 ? ring_[head_].due : -1; }

  void Report() const {
    std::fprintf(stderr,
                 "linkemu: %s: forwarded %llu packets (%llu bytes), lost %llu, queue full %llu, "
                 "no slot %llu, refused %llu\n",
                 name_, static_cast<unsigned long long>(counts_.forwarded),
                 static_cast<unsigned long long>(counts_.bytes),
                 static_cast<unsigned long long>(counts_.lost),
                 static_cast<unsigned long long>(counts_.queue_full),
                 static_cast<unsigned long long>(counts_.no_slot),
                 static_cast<unsigned long long>(counts_.refused));
  }

 private:
  struct Entry {
    uint32_t slot;
    int64_t due;
  };

  void Admit(uint32_t slot, int64_t now) {
    if (loss_threshold_ != 0 && random_.Next() < loss_threshold_) {
      ++counts_.lost;
      pool_.Give(slot);
      return;
    }
    int64_t sent = now;
    if (link_.rate_bits_per_second > 0) {
      // The line is busy until line_free_; what waits for it is the queue.
      int64_t start = line_free_ > now ? line_free_ : now;
      double backlog =
          static_cast<double>(start - now) * link_.rate_bits_per_second / 8 / kNanosPerSecond;
      size_t length = pool_.Length(slot);
      if (backlog + static_cast<double>(length) > static_cast<double>(link_.queue_bytes)) {
        ++counts_.queue_full;
        pool_.Give(slot);
        return;
      }
      sent = start + static_cast<int64_t>(static_cast<double>(length) * 8 * kNanosPerSecond /
                                          link_.rate_bits_per_second);
      line_free_ = sent;
    }
    ring_[(head_ + size_) % ring_.size()] = Entry{slot, sent + link_.delay_ns};
    ++size_;
  }

  const char* name_;
  int in_, out_;
  const LinkSettings& link_;
  SlotPool& pool_;
  Random random_;
  uint64_t loss_threshold_ = 0;
  int64_t line_free_ = 0;
  // Every queued packet holds a slot, so the ring never holds more than the pool.
  std::vector<Entry> ring_;
  size_t head_ = 0, size_ = 0;
  Counts counts_;
};

// Opens DEV as a TUN device inside the namespace, then returns to our own.
int OpenTun(const std::string& ns, const std::string& dev, int home) {
  std::string path = ns.find('/') == std::string::npos ? "/run/netns/" + ns : ns;
  int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) Fail(path);
  if (setns(nsfd, CLONE_NEWNET) != 0) Fail("setns " + path);
  close(nsfd);
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Fail("/dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (dev.size() >= IFNAMSIZ) {
    errno = ENAMETOOLONG;
    Fail(dev);
  }
  std::memcpy(request.ifr_name, dev.c_str(), dev.size() + 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) Fail("TUNSETIFF " + dev + " in " + ns);
  if (setns(home, CLONE_NEWNET) != 0) Fail("setns back");
  return fd;
}

volatile sig_atomic_t stopping = 0;
void Stop(int) { stopping = 1; }

void Forward(Direction& a, Direction& b) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) Fail("epoll_create1");
  for (Direction* d : {&a, &b}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = d;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, d->In(), &event) != 0) Fail("epoll_ctl");
  }
  epoll_event events[2];
  while (!stopping) {
    // Sleep until a packet arrives or the earliest queued one is due.
    int64_t due = -1;
    for (int64_t next : {a.NextDue(), b.NextDue()}) {
      if (next >= 0 && (due < 0 || next < due)) due = next;
    }
    timespec timeout{};
    timespec* wait = nullptr;
    if (due >= 0) {
      int64_t left = due - Now();
      if (left < 0) left = 0;
      timeout.tv_sec = left / kNanosPerSecond;
      timeout.tv_nsec = left % kNanosPerSecond;
      wait = &timeout;
    }
    int ready = epoll_pwait2(epoll, events, 2, wait, nullptr);
    if (ready < 0 && errno != EINTR) Fail("epoll_pwait2");
    int64_t now = Now();
    for (int i = 0; i < ready; ++i) static_cast<Direction*>(events[i].data.ptr)->Read(now);
    a.Deliver(now);
    b.Deliver(now);
  }
  close(epoll);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: linkemu [--delay-ms D] [--loss P] [--rate-mbit R] [--queue-bytes Q] "
               "[--slots N] [--seed S] NS_A NS_B DEV\n");
  std::exit(2);
}

double Number(const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0)) Usage();
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  LinkSettings link;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--delay-ms" && has_value) {
      link.delay_ns = static_cast<int64_t>(Number(argv[++i]) * 1e6);
    } else if (arg == "--loss" && has_value) {
      link.loss = Number(argv[++i]);
      if (link.loss >= 1) Usage();
    } else if (arg == "--rate-mbit" && has_value) {
      link.rate_bits_per_second = Number(argv[++i]) * 1e6;
    } else if (arg == "--queue-bytes" && has_value) {
      link.queue_bytes = static_cast<int64_t>(Number(argv[++i]));
    } else if (arg == "--slots" && has_value) {
      link.slots = static_cast<size_t>(Number(argv[++i]));
      if (link.slots == 0) Usage();
    } else if (arg == "--seed" && has_value) {
      link.seed = static_cast<uint64_t>(Number(argv[++i]));
    } else if (!arg.empty() && arg[0] != '-') {
      names.push_back(arg);
    } else {
      Usage();
    }
  }
  if (names.size() != 3) Usage();
  if (link.queue_bytes == 0) {
    // One round trip's worth at the line rate: the rule of thumb for a
    // router's buffer, and what lets one flow fill the line.
    double round_trip = 2.0 * static_cast<double>(link.delay_ns) / kNanosPerSecond;
    link.queue_bytes = static_cast<int64_t>(link.rate_bits_per_second / 8 * round_trip);
    if (link.queue_bytes < 64 * 1500) link.queue_bytes = 64 * 1500;
  }

  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) Fail("/proc/self/ns/net");
  int tun_a = OpenTun(names[0], names[2], home);
  int tun_b = OpenTun(names[1], names[2], home);
  close(home);

  struct sigaction action {};
  action.sa_handler = Stop;  // no SA_RESTART: the wait returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  SlotPool pool(link.slots);
  Direction a_to_b("a->b", tun_a, tun_b, link, pool);
  Direction b_to_a("b->a", tun_b, tun_a, link, pool);
  std::printf("ready\n");
  std::fflush(stdout);
  Forward(a_to_b, b_to_a);
  a_to_b.Report();
  b_to_a.Report();
  return 0;
}
