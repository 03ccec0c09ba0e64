// The server's threads (the acceptor, one per connection, one writer per
// recording), its limits, and what each call does to a client's table and
// recording.
#include "dataserver/data_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>

#include "bridge/dispatch_protocol.h"
#include "bridge/dispatch_transport.h"
#include "bridge/velk_server_ctrl.h"
#include "monitor/monitor.h"
#include "recording/recording.h"
#include "recording/recording_writer.h"
#include "typed_call.h"

namespace {

using Clock = std::chrono::steady_clock;

// Most channels one client may allocate.
constexpr int32_t kMaxChannels = 1024;
// Room a client's input buffer gains at least when it grows, in bytes: one
// read of a small call, or the next step towards a large frame's size.
constexpr size_t kReadRoom = 64 * 1024;
// What a connection's buffer starts with on its first input: room for every
// call of a registration.
constexpr size_t kFirstRoom = 4 * 1024;
// The largest frame there can be, its length field included.
constexpr size_t kMaxFrameBytes = kFrameLengthBytes + kMaxFrameBody;
// An idle connection keeps a buffer of up to this many bytes; a larger one
// goes back after a tick without input.
constexpr size_t kIdleBufferBytes = 64 * 1024;
// Most bytes of input a connection's thread reads before it answers what it
// has read: a client with many calls in flight hears back while it sends.
constexpr size_t kReadBatchBytes = size_t{1} << 20;
// A buffer that holds several small frames at once grows to this many bytes
// even when each frame is smaller: one read then takes many calls.
constexpr size_t kBatchRoom = 256 * 1024;
// Descriptors kept for everything but the clients: standard streams, the
// listening socket, the wake pipe, the lock, the reserve, the library.
constexpr rlim_t kReservedFds = 16;
// Recordings begun by all clients: a burst of this many, then this many a
// second; and by one connection: a burst, then one per this many seconds.
constexpr double kRecordingBurst = 32;
constexpr double kRecordingsPerSecond = 2;
constexpr double kClientRecordingBurst = 4;
constexpr double kClientSecondsPerRecording = 5;
// After accept fails for want of descriptors, the listening socket is left
// alone this long; failures are reported at most once per kReportEvery.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kReportEvery = std::chrono::seconds(10);
// How long a starting server asks again for the socket's lock while a
// client's test of it holds it (microseconds each).
constexpr auto kLockPatience = std::chrono::milliseconds(200);
// The line is printed, and values a connection received are handed to its
// recording's writer at the latest, this often.
constexpr auto kTick = std::chrono::seconds(1);
// A connection that has completed a call within this long, or holds
// channels, keeps its place when the server is full; every other one (new,
// idle, or stuck inside a frame) may be closed to make room.
constexpr auto kRecentCall = std::chrono::seconds(5);
// One place in this many is kept for such connections: the others together
// never hold more than the rest.
constexpr uint32_t kKeptShare = 8;


std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

// Bytes a PutData block table row takes while it waits (index and time).
constexpr size_t kRowBytes = 2 * sizeof(double);

// Values of one channel received since they were last handed to the writer,
// with the rows of its block table (index of a block's first value, time).
// Its memory grows with what arrives, so a channel given one value holds
// room for a few, not for a chunk.
struct Pending {
  std::unique_ptr<float[]> values;  // not zeroed: every value is copied in
  size_t size = 0;
  size_t capacity = 0;
  std::vector<double> blocks;

  size_t bytes() const { return capacity * sizeof(float) + blocks.capacity() * sizeof(double); }

  // The capacity in values that holding n more takes.
  size_t capacity_for(size_t n) const {
    if (size + n <= capacity) return capacity;
    size_t grown = std::max({capacity * 2, size + n, size_t{256}});
    // A channel that comes in large blocks gets its whole batch at once
    // rather than growing through every size on the way.
    if (n >= 1024) grown = std::max(grown, Recording::kChunkValues);
    return grown;
  }
  // The bytes that holding n more values and their row adds.
  size_t growth(size_t n) const { return (capacity_for(n) - capacity) * sizeof(float) + kRowBytes; }

  // Values of the channel handed to the writer before these, in this
  // recording: where they fall in the chunks of the channel's dataset.
  size_t handed = 0;
  bool open = false;  // the last block goes on past these values
  // The channel was turned on since its last PutData: a registration's
  // priming value (one 0.0) may come next, which is answered but not
  // recorded.
  bool described = false;
  // Values that fill this batch up to the next chunk boundary. Batches that
  // end on one are written by the writer as they are, without a copy.
  size_t room() const {
    return Recording::kChunkValues - (handed + size) % Recording::kChunkValues;
  }

  // Adds count values of v from its value first on; the block's row goes
  // with its first value (a block cut at a chunk boundary goes on in the
  // next batch without one).
  void add(const DispatchValue& v, double time, size_t first, size_t count) {
    if (size + count > capacity) {
      size_t grown = capacity_for(count);
      std::unique_ptr<float[]> bigger(new float[grown]);
      if (size) std::memcpy(bigger.get(), values.get(), size * sizeof(float));
      values = std::move(bigger);
      capacity = grown;
    }
    if (first == 0) {
      blocks.push_back(static_cast<double>(size));
      blocks.push_back(time);
    }
    open = first + count < v.float_count();
    DispatchValue part = v;
    part.floats = v.floats.subspan(first * sizeof(float), count * sizeof(float));
    part.copy_floats(values.get() + size);
    size += count;
  }
};

// Tokens that refill at a steady rate up to a burst.
struct TokenBucket {
  double tokens = 0;
  Clock::time_point at{};

  double refill(Clock::time_point now, double perSecond, double burst) {
    if (at == Clock::time_point{}) {
      tokens = burst;
    } else {
      double seconds = std::chrono::duration<double>(now - at).count();
      tokens = std::min(burst, tokens + seconds * perSecond);
    }
    at = now;
    return tokens;
  }
};

// The directory exists and the server can make files in it: a file is made
// there and removed again. Otherwise *error says why.
bool writable_directory(const std::string& dir, std::string* error) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    *error = "cannot record to " + dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "cannot record to " + dir + ": not a directory";
    return false;
  }
  std::string probe = dir + "/.tarvo-dataserver-XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    *error = "cannot record to " + dir + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

DataServer::DataServer(DataServerOptions options) : options_(std::move(options)) {
  record_.store(options_.record);
}

DataServer::~DataServer() {
  stop();
  cleanup();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void DataServer::message(const char* format, ...) {
  if (!options_.log) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(options_.log, "tarvo-dataserver: %s\n", line);
  std::fflush(options_.log);
}

int32_t DataServer::start() {
  std::string refusal;
  socketPath_ = options_.socketPath.empty() ? DataServerSocketPath(&refusal) : options_.socketPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath_.empty() || socketPath_.size() >= sizeof addr.sun_path) {
    error_ = "no usable socket path: " + (refusal.empty() ? socketPath_ : refusal);
    return -1;
  }
  std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());

  // Every attach would fail: better say so now, once.
  if (!writable_directory(options_.recordingDir, &error_)) return -1;

  // The lock beside the socket tells a live server from a dead one: the
  // kernel lets it go when its holder ends, however it ends. Whoever holds
  // it owns the socket; a socket found without a holder is stale.
  // Clients test it too (DataServerRunning), each holding a shared lock
  // for a moment: the lock is asked for again over kLockPatience before
  // another server is taken to hold it.
  std::string lockPath = DataServerLockPath(socketPath_);
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    error_ = lockPath + ": " + std::strerror(errno);
    return -1;
  }
  int locked = ::flock(lockFd_, LOCK_EX | LOCK_NB);
  for (auto until = Clock::now() + kLockPatience;
       locked != 0 && errno == EWOULDBLOCK && Clock::now() < until;
       locked = ::flock(lockFd_, LOCK_EX | LOCK_NB))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (locked != 0) {
    error_ = errno == EWOULDBLOCK ? "a data server already runs at " + socketPath_ +
                                        " (it holds " + lockPath + ")"
                                  : lockPath + ": " + std::strerror(errno);
    ::close(lockFd_);
    lockFd_ = -1;
    return -1;
  }
  auto undo = [this] {
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      ::unlink(socketPath_.c_str());
    }
    if (reserveFd_ >= 0) ::close(reserveFd_);
    reserveFd_ = -1;
    ::close(lockFd_);
    lockFd_ = -1;
    return -1;
  };

  struct stat st;
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error_ = socketPath_ + " exists and is not a socket";
      return undo();
    }
    ::unlink(socketPath_.c_str());
  }

  if (stopFd_ < 0) {
    stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopFd_ < 0) {
      error_ = std::string("eventfd: ") + std::strerror(errno);
      return undo();
    }
  }
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // The socket is made 0600 before it listens, whatever the umask: until
  // then no one can connect, after it no other user can.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = socketPath_ + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return undo();
  }
  if (::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(listenFd_, 64) != 0) {
    error_ = socketPath_ + ": " + std::strerror(errno);
    return undo();
  }

  // A socket and a recording per client, within the open-file limit.
  maxClients_ = std::max<uint32_t>(1, options_.maxClients);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    rlim_t room = files.rlim_cur > kReservedFds ? (files.rlim_cur - kReservedFds) / 2 : 1;
    maxClients_ = static_cast<uint32_t>(std::max<rlim_t>(1, std::min<rlim_t>(maxClients_, room)));
  }
  if (!writerThread_) writerThread_ = std::make_unique<WriterThread>();
  message("listening at %s, recording to %s (at most %u clients)", socketPath_.c_str(),
          options_.recordingDir.c_str(), maxClients_);
  return 0;
}

// One connection, served by a thread of its own. What the acceptor and the
// other clients may look at is under the server's lock or atomic; the rest
// is the connection thread's alone.
struct DataServer::Client {
  int fd = -1;
  unsigned long long id = 0;  // numbers the connections, in the log and the file names
  // A plain thread: ending it runs no virtual destructor, which a checking
  // build verifies through a pipe, impossible at the open-file limit that
  // this server must stay up at.
  pthread_t thread{};
  bool joinable = false;  // started and not joined yet

  void join() {
    if (joinable) pthread_join(thread, nullptr);
    joinable = false;
  }

  // Under the server's lock.
  size_t channelCount = 0;  // of the table, counted against the server's channels
  bool evicted = false;     // closed by the acceptor to make room
  bool gone = false;        // the thread has ended and closed fd
  std::string recordingPath;     // of the recording under way, empty without one
  Clock::time_point recordingBegan;
  TokenBucket recordings;   // recordings this connection may begin

  // Read by the acceptor when it looks for a connection to close.
  std::atomic<bool> busy{false};  // inside a frame, or an answer is waiting
  std::atomic<Clock::rep> lastInput{0};
  // When a call was last answered; until the first, when it connected.
  std::atomic<Clock::rep> lastCall{0};
  std::atomic<bool> answered{false};  // a call has been answered
  const char* evictedWhy = nullptr;  // why the acceptor closed it

  // The connection thread's own.
  std::unique_ptr<uint8_t[]> in;  // bytes received, the first have of them valid
  size_t capacity = 0;            // of in, counted in the server's bufferedBytes_
  size_t have = 0;
  bool inFrame = false;  // part of a frame is waiting for the rest
  Clock::time_point frameStarted;
  Clock::time_point lastRead;  // when bytes last came
  Clock::time_point lastHandOver;  // when the pending values last went to the writer
  bool refusalReported = false;
  std::vector<uint8_t> out;  // answers not yet fully sent
  size_t outSent = 0;
  std::vector<ChannelInfo> channels;  // the allocated channel table
  std::vector<Pending> pending;       // per channel
  size_t pendingBytes = 0;            // of pending, all channels
  std::unique_ptr<RecordingWriter> writer;  // the recording of this attach; none while stopped
  uint64_t recordChanges = 0;  // the server's count of recording changes last followed
  // What the window sees of this attach.
  std::shared_ptr<tarvo::monitor::ClientMonitor> monitor;
  uint64_t recordedValues = 0;
  uint64_t refusedValues = 0;  // of this recording
  bool failureReported = false;
  // The disk fell behind: PutData is refused until the backlog is halved.
  bool backlogged = false;
  bool backlogReported = false;
  // The rest of a refused block: PutData calls that follow a refused one
  // with the same time and higher channels, before any other call, are
  // answered as it was and not recorded.
  bool inRefusedBlock = false;
  double refusedTime = 0;
  int32_t refusedChannel = 0;
  int32_t refusedResult = 0;
  DispatchWriter answer;
};

void DataServer::stop() {
  stopping_.store(true);
  // Never read: stays readable, so every thread that polls it sees it.
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  }
}

DataServerStats DataServer::stats() const {
  DataServerStats s;
  {
    tarvo::rt::MutexLock hold(lock_);
    s = stats_;
  }
  s.calls = calls_.load();
  s.values = values_.load();
  s.refusedValues = refusedValues_.load();
  s.unrecordedValues = unrecordedValues_.load();
  s.badFrames = badFrames_.load();
  s.bufferedBytes = bufferedBytes_.load();
  s.queuedBytes = writerThread_ ? writerThread_->queued_bytes() : 0;
  return s;
}

std::vector<std::string> DataServer::files() const {
  tarvo::rt::MutexLock hold(lock_);
  return files_;
}

void DataServer::set_recording(bool on) {
  if (record_.exchange(on) == on) return;
  recordChanges_.fetch_add(1);
  message(on ? "recording started" : "recording stopped");
}

std::vector<RecordingStatus> DataServer::recordings() const {
  tarvo::rt::MutexLock hold(lock_);
  return recordingStatus_;
}

DiskStatus DataServer::disk() const {
  tarvo::rt::MutexLock hold(lock_);
  return disk_;
}

void DataServer::look_at_disk() {
  struct Under {
    unsigned long long client;
    std::string path;
    Clock::time_point began;
  };
  std::vector<Under> under;
  {
    tarvo::rt::MutexLock hold(lock_);
    for (auto& c : clients_)
      if (!c->recordingPath.empty()) under.push_back({c->id, c->recordingPath, c->recordingBegan});
  }
  // The files and the disk are looked at without the lock: a slow file
  // system holds up only this thread.
  std::vector<RecordingStatus> status;
  auto now = Clock::now();
  for (const Under& u : under) {
    struct stat st;
    RecordingStatus r;
    r.client = u.client;
    r.path = u.path;
    r.bytes = ::stat(u.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    r.seconds = std::chrono::duration<double>(now - u.began).count();
    status.push_back(std::move(r));
  }
  DiskStatus disk;
  struct statvfs vfs;
  if (::statvfs(options_.recordingDir.c_str(), &vfs) == 0) {
    disk.freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    disk.totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  }
  {
    tarvo::rt::MutexLock hold(lock_);
    recordingStatus_ = std::move(status);
    disk_ = disk;
  }
  if (options_.minFreeBytes > 0 && disk.totalBytes > 0 && disk.freeBytes < options_.minFreeBytes &&
      record_.load()) {
    message("%llu MiB free on the recording disk, less than the %llu MiB kept free; every "
            "recording ends here",
            static_cast<unsigned long long>(disk.freeBytes >> 20),
            static_cast<unsigned long long>(options_.minFreeBytes >> 20));
    set_recording(false);
  }
}

void DataServer::run() {
  if (listenFd_ >= 0) loop();
  cleanup();
}

void DataServer::loop() {
  auto nextTick = Clock::now() + kTick;
  while (!stopping_.load()) {
    auto now = Clock::now();
    bool accepting = now >= acceptPausedUntil_;
    pollfd fds[2] = {{stopFd_, POLLIN, 0},
                     {listenFd_, static_cast<short>(accepting ? POLLIN : 0), 0}};
    auto wakeAt = accepting ? nextTick : std::min(nextTick, acceptPausedUntil_);
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
    int n = ::poll(fds, 2, timeout.count() > 0 ? static_cast<int>(timeout.count()) : 0);
    if (n < 0 && errno != EINTR) {
      message("poll: %s", std::strerror(errno));
      break;
    }
    if (stopping_.load()) break;
    if (accepting && (fds[1].revents & POLLIN)) accept_clients();
    reap();
    if (Clock::now() >= nextTick) {
      tick();
      nextTick += kTick;
      if (nextTick < Clock::now()) nextTick = Clock::now() + kTick;
    }
  }
}

void DataServer::count_refusal() {
  tarvo::rt::MutexLock hold(lock_);
  ++stats_.refused;
}

void DataServer::shed_connection() {
  // Without a descriptor to spare, a waiting client cannot even be told no;
  // the reserve is given up for a moment so that it hears at once.
  if (reserveFd_ >= 0) {
    ::close(reserveFd_);
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      count_refusal();
    }
    reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
}

void DataServer::accept_clients() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: the socket stays readable, so asking
      // again at once would only spin. Tell one waiting client no, then
      // leave the socket alone for a while.
      int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) shed_connection();
      auto now = Clock::now();
      acceptPausedUntil_ = now + kAcceptPause;
      ++acceptFailures_;
      if (now - lastAcceptReport_ >= kReportEvery) {
        message("accept: %s; new clients are turned away for now (%llu failures since the last "
                "report)",
                std::strerror(err), static_cast<unsigned long long>(acceptFailures_));
        lastAcceptReport_ = now;
        acceptFailures_ = 0;
      }
      return;
    }
    Client* evicted = nullptr;
    {
      tarvo::rt::MutexLock hold(lock_);
      const Clock::rep now = Clock::now().time_since_epoch().count();
      const Clock::rep recent = std::chrono::duration_cast<Clock::duration>(kRecentCall).count();
      // Whether a connection has earned its place: it holds channels, or it
      // has completed a call lately. A client stuck inside a frame, or one
      // that never finishes a call, has not.
      auto proven = [&](const Client& c) {
        return c.channelCount > 0 || (c.answered.load() && now - c.lastCall.load() < recent);
      };
      size_t present = 0, unproven = 0;
      for (auto& c : clients_) {
        if (c->gone || c->evicted) continue;
        ++present;
        unproven += !proven(*c);
      }
      const size_t open = maxClients_ - maxClients_ / kKeptShare;
      if (present >= maxClients_ || unproven >= open) {
        // When full, the longest idle connection that never took channels
        // makes room; else (and when only the unproven are too many) the
        // unproven one that has gone longest without completing a call, so
        // that a newcomer gets the place of a client stuck inside a frame;
        // without either, the newcomer is refused.
        for (auto& c : clients_) {
          if (present < maxClients_) break;  // only the unproven are too many
          if (c->gone || c->evicted || c->channelCount > 0 || c->busy.load()) continue;
          if (!evicted || c->lastInput.load() < evicted->lastInput.load()) evicted = c.get();
        }
        if (evicted) {
          evicted->evictedWhy = "idle without channels while the server is full";
        } else {
          for (auto& c : clients_) {
            if (c->gone || c->evicted || proven(*c)) continue;
            if (!evicted || c->lastCall.load() < evicted->lastCall.load()) evicted = c.get();
          }
          if (evicted) evicted->evictedWhy = "no call completed lately while the server is full";
        }
        ++stats_.refused;
        if (!evicted) {
          ::close(fd);
          auto at = Clock::now();
          if (at - lastAcceptReport_ >= kReportEvery) {
            message("%zu clients connected, the most allowed; refusing new ones", present);
            lastAcceptReport_ = at;
          }
          continue;
        }
        // Its thread sees the end of its input and ends; the lock keeps it
        // from closing its fd under this call.
        evicted->evicted = true;
        ::shutdown(evicted->fd, SHUT_RDWR);
      }
    }
    // Its descriptor is free once its thread has ended, at once since it
    // had no channels: the newcomer may need one for its recording.
    if (evicted) {
      evicted->join();
      reap();
    }
    tarvo::rt::MutexLock hold(lock_);
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->id = nextClientId_++;
    c->lastInput = Clock::now().time_since_epoch().count();
    c->lastCall = c->lastInput.load();
    c->lastRead = Clock::now();
    c->lastHandOver = Clock::now();
    Client* raw = c.get();
    struct Start {
      DataServer* server;
      Client* client;
    };
    auto* start = new Start{this, raw};
    int err = pthread_create(
        &c->thread, nullptr,
        [](void* p) -> void* {
          std::unique_ptr<Start> s(static_cast<Start*>(p));
          s->server->serve_client(*s->client);
          return nullptr;
        },
        start);
    if (err != 0) {
      delete start;
      ::close(fd);
      ++stats_.refused;
      message("cannot serve a new client: %s", std::strerror(err));
      continue;
    }
    c->joinable = true;
    message("client %llu connected", raw->id);
    clients_.push_back(std::move(c));
    ++stats_.clients;
    ++stats_.clientsServed;
  }
}

void DataServer::reap() {
  std::vector<std::unique_ptr<Client>> gone;
  std::vector<std::unique_ptr<RecordingWriter>> done;
  {
    tarvo::rt::MutexLock hold(lock_);
    for (size_t i = clients_.size(); i-- > 0;)
      if (clients_[i]->gone) {
        gone.push_back(std::move(clients_[i]));
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    for (size_t i = retiring_.size(); i-- > 0;)
      if (retiring_[i]->finished()) {
        done.push_back(std::move(retiring_[i]));
        retiring_.erase(retiring_.begin() + static_cast<std::ptrdiff_t>(i));
      }
  }
  for (auto& c : gone) c->join();
}

void DataServer::serve_client(Client& c) {
  const char* why = nullptr;
  bool announced = false;  // the reason was said where it arose
  try {
    auto frameLimit = std::chrono::milliseconds(options_.frameTimeoutMs);
    for (;;) {
      auto now = Clock::now();
      Clock::time_point wakeAt = now + kTick;
      if (c.inFrame) wakeAt = std::min(wakeAt, c.frameStarted + frameLimit);
      auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
      pollfd fds[2] = {{c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0},
                       {stopFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout.count() > 0 ? static_cast<int>(timeout.count()) + 1 : 0);
      if (n < 0 && errno != EINTR) {
        why = "poll failed";
        break;
      }
      if (stopping_.load()) {
        why = "the server stops";
        break;
      }
      short ev = fds[0].revents;
      if (ev & POLLOUT) {
        // The answers went out: the frames read behind them are answered,
        // and what came meanwhile is read.
        if (!send_pending(c)) {
          why = "the connection failed";
          break;
        }
        if (c.out.empty() && !serve(c, &why)) {
          announced = why == nullptr;
          break;
        }
      } else if (ev & (POLLIN | POLLHUP | POLLERR)) {
        if (!serve(c, &why)) {
          announced = why == nullptr;
          break;
        }
      }
      now = Clock::now();
      if (c.inFrame && now - c.frameStarted > frameLimit) {
        why = "a frame stayed unfinished too long";
        break;
      }
      // At most a second of values waits here.
      if (now - c.lastHandOver >= kTick) {
        for (size_t ch = 0; ch < c.pending.size(); ++ch) hand_over(c, static_cast<int32_t>(ch));
        c.lastHandOver = now;
      }
      // A buffer that grew for large frames goes back once its client has
      // sent nothing for a second.
      if (now - c.lastRead >= kTick && c.have == 0 && c.capacity > kIdleBufferBytes)
        release_buffer(c);
      c.busy.store(c.inFrame || !c.out.empty());
      follow_recording(c);
    }
  } catch (const std::bad_alloc&) {
    // What this client asked for does not fit: it goes, the rest stay.
    why = "out of memory for what it sent";
  }
  {
    tarvo::rt::MutexLock hold(lock_);
    if (c.evicted) {
      why = c.evictedWhy;
      announced = false;
    }
  }
  if (why && !announced) message("client %llu: %s; closing its connection", c.id, why);
  end_recording(c);
  release_buffer(c);
  tarvo::rt::MutexLock hold(lock_);
  ::close(c.fd);
  c.gone = true;
  --stats_.clients;
}

bool DataServer::make_room(Client& c, const char** why) {
  if (c.have < c.capacity) return true;
  // The buffer doubles, gaining at least kReadRoom, but only as bytes
  // arrive: past the frame under way (or kBatchRoom of small frames) a
  // length field alone is not an order for memory.
  size_t want = c.capacity == 0 ? kFirstRoom : std::max(c.capacity * 2, c.have + kReadRoom);
  size_t frame = 0;
  if (dispatch_frame_size({c.in.get(), c.have}, &frame) == DISPATCH_FRAME_OK && frame > c.have)
    want = std::min(want, std::max(frame, std::min(want, kBatchRoom)));
  want = std::min(want, kMaxFrameBytes + kReadRoom);
  if (want <= c.have) {
    *why = "its buffer is full";
    return false;
  }
  size_t more = want - c.capacity;
  size_t before = bufferedBytes_.fetch_add(more);
  if (before + more > options_.maxBufferedBytes) {
    bufferedBytes_.fetch_sub(more);
    *why = "the server's memory for unfinished frames is used up";
    return false;
  }
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[want]);
  if (!bigger) {
    bufferedBytes_.fetch_sub(more);
    *why = "out of memory for its frame";
    return false;
  }
  if (c.have) std::memcpy(bigger.get(), c.in.get(), c.have);
  c.in = std::move(bigger);
  c.capacity = want;
  return true;
}

void DataServer::release_buffer(Client& c) {
  bufferedBytes_.fetch_sub(c.capacity);
  c.in.reset();
  c.capacity = 0;
}

bool DataServer::serve(Client& c, const char** why) {
  // Everything the client has sent ahead is read and answered, up to a
  // batch; the answers go out together, with one send.
  size_t read = 0;
  for (;;) {
    if (!process(c)) return false;
    if (c.out.size() >= kReadBatchBytes) {
      // A batch of answers is waiting: out with them before reading on.
      if (!send_pending(c)) break;
      if (!c.out.empty()) return true;
      continue;
    }
    if (read >= kReadBatchBytes) break;
    if (!make_room(c, why)) return false;
    ssize_t n = ::recv(c.fd, c.in.get() + c.have, c.capacity - c.have, 0);
    if (n == 0) {
      message("client %llu left", c.id);
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      message("client %llu: %s", c.id, std::strerror(errno));
      return false;
    }
    c.have += static_cast<size_t>(n);
    read += static_cast<size_t>(n);
    c.lastRead = Clock::now();
    c.lastInput.store(c.lastRead.time_since_epoch().count());
  }
  if (!send_pending(c)) {
    *why = "the connection failed";
    return false;
  }
  return true;
}

bool DataServer::process(Client& c) {
  size_t pos = 0;
  bool ok = true;
  uint64_t calls = 0;
  // Answers wait in out while the client does not take them; past a batch
  // of them the frames behind wait in the buffer.
  while (c.out.size() < kReadBatchBytes) {
    std::span<const uint8_t> rest(c.in.get() + pos, c.have - pos);
    size_t size = 0;
    int32_t rc = dispatch_frame_size(rest, &size);
    if (rc == DISPATCH_FRAME_OK && rest.size() >= size) {
      DispatchFrame frame;
      rc = dispatch_parse(rest.first(size), &frame);
      if (rc == DISPATCH_FRAME_OK && frame.kind != DispatchKind::Call) rc = DISPATCH_FRAME_BAD_KIND;
      if (rc == DISPATCH_FRAME_OK) {
        answer(c, frame);
        ++calls;
        pos += size;
        continue;
      }
    }
    if (rc == DISPATCH_FRAME_SHORT || rc == DISPATCH_FRAME_OK) break;
    message("client %llu sent a bad frame (%s); closing its connection", c.id,
            dispatch_frame_status_text(rc));
    ++badFrames_;
    ok = false;
    break;
  }
  calls_.fetch_add(calls);
  if (calls > 0) {
    c.lastCall.store(Clock::now().time_since_epoch().count());
    c.answered.store(true);
  }
  if (pos > 0) {
    std::memmove(c.in.get(), c.in.get() + pos, c.have - pos);
    c.have -= pos;
  }
  // The time a frame may take counts from its first byte.
  if (c.have > 0 && (!c.inFrame || pos > 0)) c.frameStarted = Clock::now();
  c.inFrame = c.have > 0;
  return ok;
}

bool DataServer::may_begin_recording(Client& c) {
  auto now = Clock::now();
  TokenBucket all{recordingTokens_, tokensAt_};
  bool ok = all.refill(now, kRecordingsPerSecond, kRecordingBurst) >= 1 &&
            c.recordings.refill(now, 1 / kClientSecondsPerRecording, kClientRecordingBurst) >= 1;
  if (ok) {
    all.tokens -= 1;
    c.recordings.tokens -= 1;
  }
  recordingTokens_ = all.tokens;
  tokensAt_ = all.at;
  return ok;
}

void DataServer::answer(Client& c, const DispatchFrame& f) {
  const char* signature = dispatch_call_signature(f.dispatchId);
  // Any call but a PutData ends the block a refusal began.
  if (f.dispatchId != kDispatchPutData) c.inRefusedBlock = false;
  follow_recording(c);
  c.answer.begin(DispatchKind::Result, f.dispatchId, f.sequence);
  auto reply = [&](auto result) {
    if constexpr (std::is_same_v<decltype(result), double>)
      c.answer.add_double(result);
    else
      c.answer.add_long(result);
  };
  if (!signature) {
    reply(int32_t{DATASERVER_ERR_UNKNOWN});
  } else if (!dispatch_matches(f, signature)) {
    reply(int32_t{DATASERVER_ERR_ARGS});
  } else {
    switch (f.dispatchId) {
#define DATASERVER_HANDLER_CASE(name, id, args, result)                              \
  case kDispatch##name: {                                                            \
    typename typed_call::Result<result>::type r =                                    \
        typed_call::apply<args>(f, [&](auto&&... a) { return on_##name(c, a...); }); \
    reply(r);                                                                        \
    break;                                                                           \
  }
      DISPATCH_CALL_MAP(DATASERVER_HANDLER_CASE)
#undef DATASERVER_HANDLER_CASE
    }
  }
  std::span<const uint8_t> bytes = c.answer.finish();
  c.out.insert(c.out.end(), bytes.begin(), bytes.end());
}

ChannelInfo* DataServer::channel_info(Client& c, int32_t channel) {
  if (channel < 0 || static_cast<size_t>(channel) >= c.channels.size()) return nullptr;
  return &c.channels[static_cast<size_t>(channel)];
}

void DataServer::publish_channels() {
  uint32_t channels = 0;
  for (auto& c : clients_) channels += static_cast<uint32_t>(c->channelCount);
  stats_.channels = channels;
}

int32_t DataServer::on_AllocateChannels(Client& c, int32_t count) {
  if (count < 1 || count > kMaxChannels) return DATASERVER_ERR_RANGE;
  const bool record = record_.load();
  {
    tarvo::rt::MutexLock hold(lock_);
    if (c.evicted) return DATASERVER_ERR_RANGE;
    // This client's old table ends with the new attach; the others' stay,
    // and all together stay within the server's channels.
    size_t others = 0;
    for (auto& other : clients_)
      if (other.get() != &c) others += other->channelCount;
    if (others + static_cast<size_t>(count) > options_.maxChannels) {
      if (!c.refusalReported)
        message("client %llu: %d channels refused, %zu of at most %u are taken", c.id, count,
                others, options_.maxChannels);
      c.refusalReported = true;
      ++stats_.refused;
      return DATASERVER_ERR_RANGE;
    }
    if (record && !may_begin_recording(c)) {
      if (!c.refusalReported)
        message("client %llu begins recordings too often; refusing them for a while", c.id);
      c.refusalReported = true;
      ++stats_.refused;
      return DATASERVER_ERR_RECORDING;
    }
    // Taken now, so that no other attach can count on them meanwhile.
    c.channelCount = static_cast<size_t>(count);
  }
  // A new attach: whatever was recorded before ends here.
  end_recording(c, static_cast<size_t>(count));
  c.recordChanges = recordChanges_.load();
  if (record && !open_recording(c)) {
    tarvo::rt::MutexLock hold(lock_);
    c.channelCount = 0;
    publish_channels();
    return DATASERVER_ERR_RECORDING;
  }
  if (options_.monitor) c.monitor = options_.monitor->attach(c.id, static_cast<size_t>(count));
  tarvo::rt::MutexLock hold(lock_);
  c.refusalReported = false;
  c.channels.assign(static_cast<size_t>(count), ChannelInfo{});
  c.pending.resize(c.channels.size());
  c.channelCount = c.channels.size();
  publish_channels();
  if (c.writer)
    message("client %llu: %d channels, recording to %s", c.id, count, c.writer->path().c_str());
  else
    message("client %llu: %d channels, not recorded while recording is stopped", c.id, count);
  return DATASERVER_OK;
}

bool DataServer::open_recording(Client& c) {
  std::string failure;
  std::string base = "tarvo-" + now_text() + "-client" + std::to_string(c.id);
  c.writer = RecordingWriter::open(*writerThread_, options_.recordingDir, base, &failure,
                                   "tarvo-dataserver");
  if (!c.writer) {
    message("client %llu: %s", c.id, failure.c_str());
    return false;
  }
  c.failureReported = false;
  c.backlogged = false;
  c.backlogReported = false;
  c.recordedValues = 0;
  c.refusedValues = 0;
  tarvo::rt::MutexLock hold(lock_);
  c.recordingPath = c.writer->path();
  c.recordingBegan = Clock::now();
  ++stats_.files;
  files_.push_back(c.writer->path());
  return true;
}

void DataServer::follow_recording(Client& c) {
  const uint64_t changes = recordChanges_.load(std::memory_order_relaxed);
  if (changes == c.recordChanges) return;
  c.recordChanges = changes;
  const bool on = record_.load();
  if (!on && c.writer) {
    close_recording(c);
  } else if (on && !c.writer && !c.channels.empty() && open_recording(c)) {
    // Each channel's values carry its description into the new file.
    message("client %llu: recording to %s", c.id, c.writer->path().c_str());
  }
}

int32_t DataServer::on_ReleaseChannels(Client& c) {
  end_recording(c);
  return DATASERVER_OK;
}

void DataServer::describe(Client& c, int32_t channel) {
  const ChannelInfo& info = c.channels[static_cast<size_t>(channel)];
  if (c.monitor) {
    tarvo::monitor::ChannelDescription d;
    d.device = info.device;
    d.name = info.name;
    d.unit = info.unit;
    d.key = info.key;
    d.samplingFrequency = info.samplingFrequency;
    d.level = info.level;
    d.resolution = info.resolution;
    d.state = info.state;
    c.monitor->describe(channel, d);
  }
  if (!c.writer) return;
  // A client repeating descriptions faster than the disk takes them waits
  // for it; only its own connection waits.
  c.writer->wait_below(options_.maxQueuedBytesPerRecording);
  size_t bytes = sizeof(ChannelInfo) + info.name.size() + info.unit.size() + info.device.size() +
                 info.key.size();
  c.writer->post([channel, described = info](Recording& r) { r.describe(channel, described); },
                 bytes);
}

int32_t DataServer::redescribe(Client& c, int32_t channel, const std::function<void(ChannelInfo&)>& change) {
  ChannelInfo* info = channel_info(c, channel);
  if (!info) return DATASERVER_ERR_CHANNEL;
  // What came under the old description is written under it.
  hand_over(c, channel);
  change(*info);
  describe(c, channel);
  return DATASERVER_OK;
}

int32_t DataServer::on_SetChannelParams(Client& c, int32_t channel, std::string_view name,
                                        std::string_view unit, float samplingFrequency,
                                        float level, float resolution, float constant) {
  return redescribe(c, channel, [&](ChannelInfo& info) {
    info.name = name;
    info.unit = unit;
    info.samplingFrequency = samplingFrequency;
    info.level = level;
    info.resolution = resolution;
    info.constant = constant;
  });
}

int32_t DataServer::on_SetChannelId(Client& c, int32_t channel, std::string_view key) {
  return redescribe(c, channel, [&](ChannelInfo& info) { info.key = key; });
}

int32_t DataServer::on_SetChannelDevice(Client& c, int32_t channel, std::string_view device) {
  return redescribe(c, channel, [&](ChannelInfo& info) { info.device = device; });
}

int32_t DataServer::on_SetChannelState(Client& c, int32_t channel, int32_t state) {
  const int32_t result = redescribe(c, channel, [&](ChannelInfo& info) { info.state = state; });
  // A registration turns a channel on last, then primes it with one 0.0.
  if (result == DATASERVER_OK && !c.pending.empty())
    c.pending[static_cast<size_t>(channel)].described = state == 2;  // channel on
  return result;
}

bool DataServer::may_queue(Client& c, size_t bytes) {
  size_t mine = c.writer->queued_bytes() + c.pendingBytes;
  size_t bound = options_.maxQueuedBytesPerRecording;
  // Taken again only once the backlog is down to half: refusals then come
  // as whole runs of blocks, not every other call.
  if (c.backlogged && mine > bound / 2) {
    for (size_t ch = 0; ch < c.pending.size(); ++ch) hand_over(c, static_cast<int32_t>(ch));
    return false;
  }
  bool fits = mine == 0 || (mine + bytes <= bound &&
                            writerThread_->queued_bytes() + c.pendingBytes + bytes <= options_.maxQueuedBytes);
  c.backlogged = !fits;
  // What waits here goes to the writer, to be written as soon as the disk
  // takes it.
  if (!fits)
    for (size_t ch = 0; ch < c.pending.size(); ++ch) hand_over(c, static_cast<int32_t>(ch));
  if (!fits && !c.backlogReported) {
    message("client %llu: the disk takes values slower than they come; PutData is refused (-5) "
            "while %zu KiB wait for %s",
            c.id, mine / 1024, c.writer->path().c_str());
    c.backlogReported = true;
  }
  return fits;
}

int32_t DataServer::on_PutData(Client& c, int32_t channel, double time, int32_t count,
                               const DispatchValue& values) {
  size_t n = values.float_count();
  // The window sees every block received for a described channel, recorded
  // or not.
  const bool timed = std::isfinite(time);
  if (c.monitor && timed && channel_info(c, channel) && count >= 0 &&
      static_cast<size_t>(count) == n)
    c.monitor->add(channel, time, n, [&](float* out) { values.copy_floats(out); });
  // The rest of a block after a refused channel goes to no channel, also
  // from a client that has sent it before it heard of the refusal. A block
  // is known by its time; one without a usable time (NaN is unequal even to
  // itself) is the same block as the refused one when that had none either.
  const bool sameBlock = timed ? time == c.refusedTime : !std::isfinite(c.refusedTime);
  if (c.inRefusedBlock && sameBlock && channel > c.refusedChannel) {
    c.refusedChannel = channel;
    c.refusedValues += n;
    refusedValues_.fetch_add(n);
    refusedThisSecond_.fetch_add(n);
    return c.refusedResult;
  }
  int32_t result = DATASERVER_OK;
  if (!channel_info(c, channel)) {
    result = DATASERVER_ERR_CHANNEL;
  } else if (count < 0 || static_cast<size_t>(count) != n || !timed) {
    // A block without a time, or with one at infinity, cannot be placed.
    result = DATASERVER_ERR_ARGS;
  } else if (!c.writer) {
    // Recording is stopped: taken and counted, not recorded.
    c.inRefusedBlock = false;
    values_.fetch_add(n);
    valuesThisSecond_.fetch_add(n);
    unrecordedValues_.fetch_add(n);
    return DATASERVER_OK;
  } else if (c.writer->failed()) {
    report_failure(c);
    result = DATASERVER_ERR_RECORDING;
  } else {
    Pending& p = c.pending[static_cast<size_t>(channel)];
    float first = 1;
    if (p.described && n == 1) values.copy_floats(&first);
    const bool priming = p.described && n == 1 && first == 0.0f;
    p.described = false;
    if (priming) {
      // A registration's single 0.0 is no sample of the stream.
      c.inRefusedBlock = false;
      values_.fetch_add(n);
      valuesThisSecond_.fetch_add(n);
      return DATASERVER_OK;
    }
    if (!may_queue(c, p.growth(n))) result = DATASERVER_ERR_RECORDING;
  }
  if (result != DATASERVER_OK) {
    c.inRefusedBlock = true;
    c.refusedTime = time;
    c.refusedChannel = channel;
    c.refusedResult = result;
    c.refusedValues += n;
    refusedValues_.fetch_add(n);
    refusedThisSecond_.fetch_add(n);
    return result;
  }
  c.inRefusedBlock = false;
  // Batches of at most a chunk, so that what waits here stays near what has
  // come, each ending on a chunk boundary of the dataset.
  // A block cut at a boundary goes to the writer whole, its rest right
  // behind its start: the writer flushes a block's row only with all of
  // its values.
  size_t at = 0;
  bool cut = false;
  do {
    Pending& p = c.pending[static_cast<size_t>(channel)];
    size_t take = std::min(n - at, p.room());
    size_t before = p.bytes();
    p.add(values, time, at, take);
    c.pendingBytes += p.bytes() - before;
    at += take;
    if (p.room() == Recording::kChunkValues) {
      hand_over(c, channel);
      cut = at < n;
    }
  } while (at < n);
  if (cut) hand_over(c, channel);
  c.recordedValues += n;
  values_.fetch_add(n);
  valuesThisSecond_.fetch_add(n);
  return DATASERVER_OK;
}

int32_t DataServer::on_CheckServer(Client& c) {
  if (c.writer && c.writer->failed()) {
    report_failure(c);
    return DATASERVER_ERR_RECORDING;
  }
  return DATASERVER_OK;
}

// This server keeps the refusal rule (answer()): clients may send a
// block's calls ahead.
int32_t DataServer::on_GetCapabilities(Client&) { return kCapabilityRefusalEndsBlock; }

double DataServer::on_GetServerTime(Client&) {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool DataServer::send_pending(Client& c) {
  while (c.outSent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    c.outSent += static_cast<size_t>(n);
  }
  c.out.clear();
  c.outSent = 0;
  return true;
}

void DataServer::tick() {
  look_at_disk();
  DataServerStats s = stats();
  uint64_t values = valuesThisSecond_.exchange(0);
  uint64_t refused = refusedThisSecond_.exchange(0);
  if (!options_.secondLine) return;
  if (refused)
    message("clients %u channels %u values %llu/s total %llu refused %llu/s", s.clients,
            s.channels, static_cast<unsigned long long>(values),
            static_cast<unsigned long long>(s.values), static_cast<unsigned long long>(refused));
  else
    message("clients %u channels %u values %llu/s total %llu", s.clients, s.channels,
            static_cast<unsigned long long>(values), static_cast<unsigned long long>(s.values));
}

void DataServer::cleanup() {
  // Every connection thread sees the stop, ends its recording and ends.
  stop();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<RecordingWriter>> writers;
  {
    tarvo::rt::MutexLock hold(lock_);
    clients.swap(clients_);
  }
  for (auto& c : clients) c->join();
  {
    tarvo::rt::MutexLock hold(lock_);
    writers.swap(retiring_);
  }
  // The writer thread runs what is still queued: the recordings are closed
  // when this returns.
  writers.clear();
  if (writerThread_) writerThread_->drain();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(socketPath_.c_str());
    DataServerStats s = stats();
    message(
        "stopped: %llu clients served, %llu calls, %llu values, %llu recordings, %llu bad frames, "
        "%llu values refused",
        static_cast<unsigned long long>(s.clientsServed), static_cast<unsigned long long>(s.calls),
        static_cast<unsigned long long>(s.values), static_cast<unsigned long long>(s.files),
        static_cast<unsigned long long>(s.badFrames),
        static_cast<unsigned long long>(s.refusedValues));
  }
  if (reserveFd_ >= 0) ::close(reserveFd_);
  reserveFd_ = -1;
  // Last: while the lock is held no other server removes or replaces what
  // this one made. The lock file itself stays, for the next server to lock.
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

void DataServer::hand_over(Client& c, int32_t channel) {
  Pending& p = c.pending[static_cast<size_t>(channel)];
  if (!c.writer || p.size == 0) return;
  auto batch = std::make_shared<Pending>(std::move(p));
  p = Pending{};
  p.handed = batch->handed + batch->size;
  p.described = batch->described;
  size_t bytes = batch->bytes();
  c.pendingBytes -= bytes;
  c.writer->post(
      [channel, info = c.channels[static_cast<size_t>(channel)], batch](Recording& r) {
        r.append(channel, info, batch->values.get(), batch->size, batch->blocks.data(),
                 batch->blocks.size() / 2, !batch->open);
      },
      bytes);
}

void DataServer::end_recording(Client& c, size_t reserved) {
  close_recording(c);
  c.monitor.reset();
  c.pending.clear();
  c.pendingBytes = 0;
  c.channels.clear();
  c.inRefusedBlock = false;
  tarvo::rt::MutexLock hold(lock_);
  c.channelCount = reserved;
  publish_channels();
}

void DataServer::close_recording(Client& c) {
  if (c.writer) {
    for (size_t ch = 0; ch < c.pending.size(); ++ch) hand_over(c, static_cast<int32_t>(ch));
    if (c.refusedValues)
      message("client %llu: recording %s ended, %llu values, %llu refused", c.id,
              c.writer->path().c_str(), static_cast<unsigned long long>(c.recordedValues),
              static_cast<unsigned long long>(c.refusedValues));
    else
      message("client %llu: recording %s ended, %llu values", c.id, c.writer->path().c_str(),
              static_cast<unsigned long long>(c.recordedValues));
    // The writer finishes its queue on its own; the acceptor's thread joins
    // it once it is done, or the server's end does.
    c.writer->finish();
    tarvo::rt::MutexLock hold(lock_);
    retiring_.push_back(std::move(c.writer));
    c.recordingPath.clear();
  }
  c.backlogged = false;
}

void DataServer::report_failure(Client& c) {
  if (c.failureReported) return;
  message("client %llu: %s", c.id, c.writer->failure().c_str());
  c.failureReported = true;
}
