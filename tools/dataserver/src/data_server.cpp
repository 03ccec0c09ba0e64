// The server's loop, its limits, and what each call does to a client's table
// and recording.
#include "dataserver/data_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>
#include <type_traits>

#include "bridge/dispatch_protocol.h"
#include "bridge/dispatch_transport.h"
#include "bridge/velk_server_ctrl.h"
#include "recording.h"
#include "recording_writer.h"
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
// Values received but not yet handed to the writer, all clients together;
// past this the client that sent the last block hands over all of its own.
constexpr size_t kMaxPendingBytes = size_t{64} << 20;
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
// The recordings are flushed and the line printed this often.
constexpr auto kTick = std::chrono::seconds(1);

std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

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

  // Returns the bytes it grew by.
  size_t add(const DispatchValue& v, double time) {
    size_t before = bytes();
    size_t n = v.float_count();
    if (size + n > capacity) {
      size_t grown = std::max({capacity * 2, size + n, size_t{256}});
      std::unique_ptr<float[]> bigger(new float[grown]);
      if (size) std::memcpy(bigger.get(), values.get(), size * sizeof(float));
      values = std::move(bigger);
      capacity = grown;
    }
    blocks.push_back(static_cast<double>(size));
    blocks.push_back(time);
    v.copy_floats(values.get() + size);
    size += n;
    return bytes() - before;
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

// One connection. Its recording is used only on the writer thread, through
// jobs; here only its path and its failure flag are read.
struct DataServer::Client {
  int fd = -1;
  unsigned long long id = 0;     // numbers the connections, in the log and the file names
  std::unique_ptr<uint8_t[]> in;  // bytes received, the first have of them valid
  size_t capacity = 0;            // of in, counted in the server's bufferedBytes_
  size_t have = 0;
  bool inFrame = false;  // part of a frame is waiting for the rest
  Clock::time_point frameStarted;
  Clock::time_point lastInput;  // when bytes last came
  bool inputThisTick = false;
  TokenBucket recordings;  // recordings this connection may begin
  bool refusalReported = false;
  std::vector<uint8_t> out;  // an answer not yet fully sent
  size_t outSent = 0;
  std::vector<ChannelInfo> channels;  // the allocated channel table
  std::vector<Pending> pending;       // per channel
  Recording* recording = nullptr;     // deleted by a job on the writer thread
  uint64_t recordedValues = 0;
  bool failureReported = false;
  DispatchWriter writer;
};

DataServer::DataServer(DataServerOptions options) : options_(std::move(options)) {}

DataServer::~DataServer() {
  stop();
  cleanup();
  int w = wakeWrite_.exchange(-1);
  if (w >= 0) ::close(w);
  if (wakeRead_ >= 0) ::close(wakeRead_);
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
  socketPath_ = options_.socketPath.empty()
                    ? dispatch_socket_path(CVelkServerCtrl::GetClsid(), &refusal)
                    : options_.socketPath;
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
  std::string lockPath = socketPath_ + ".lock";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    error_ = lockPath + ": " + std::strerror(errno);
    return -1;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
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

  if (wakeRead_ < 0) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      return undo();
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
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

  // The marker goes up last: whoever sees it finds the socket listening. One
  // left by a server of ours that did not stop cleanly is taken over.
  int marker = ::shm_open(options_.markerName.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (marker < 0) {
    error_ = "shared memory " + options_.markerName + ": " + std::strerror(errno);
    return undo();
  }
  bool ours = ::fstat(marker, &st) == 0 && st.st_uid == ::getuid();
  ::close(marker);
  if (!ours) {
    error_ = "shared memory " + options_.markerName + " belongs to uid " +
             std::to_string(st.st_uid) + ", not to this user";
    return undo();
  }
  markerMade_ = true;

  // A socket and a recording per client, within the open-file limit.
  maxClients_ = std::max<uint32_t>(1, options_.maxClients);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    rlim_t room = files.rlim_cur > kReservedFds ? (files.rlim_cur - kReservedFds) / 2 : 1;
    maxClients_ = static_cast<uint32_t>(std::max<rlim_t>(1, std::min<rlim_t>(maxClients_, room)));
  }
  writer_ = std::make_unique<RecordingWriter>();
  message("listening at %s, recording to %s (at most %u clients)", socketPath_.c_str(),
          options_.recordingDir.c_str(), maxClients_);
  return 0;
}

void DataServer::stop() {
  stopping_.store(true);
  int w = wakeWrite_.load();
  if (w >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(w, &c, 1);
  }
}

DataServerStats DataServer::stats() const {
  std::lock_guard<std::mutex> lock(statsLock_);
  return stats_;
}

std::vector<std::string> DataServer::files() const {
  std::lock_guard<std::mutex> lock(statsLock_);
  return files_;
}

void DataServer::run() {
  if (listenFd_ >= 0) loop();
  cleanup();
}

void DataServer::loop() {
  std::vector<pollfd> fds;
  auto nextTick = Clock::now() + kTick;
  while (!stopping_.load()) {
    auto now = Clock::now();
    bool accepting = now >= acceptPausedUntil_;
    fds.clear();
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listenFd_, static_cast<short>(accepting ? POLLIN : 0), 0});
    for (auto& c : clients_)
      fds.push_back({c->fd, static_cast<short>(c->out.empty() ? POLLIN : POLLOUT), 0});

    auto wakeAt = accepting ? nextTick : std::min(nextTick, acceptPausedUntil_);
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
    int n =
        ::poll(fds.data(), fds.size(), timeout.count() > 0 ? static_cast<int>(timeout.count()) : 0);
    if (n < 0 && errno != EINTR) {
      message("poll: %s", std::strerror(errno));
      break;
    }
    if (fds[0].revents) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }

    // Clients first, from the back, so that dropping one keeps the indexes
    // of those not yet looked at.
    now = Clock::now();
    for (size_t i = clients_.size(); i-- > 0;) {
      Client& c = *clients_[i];
      short ev = fds[2 + i].revents;
      const char* why = nullptr;
      bool keep = true;
      try {
        if (ev & POLLOUT) {
          keep = send_pending(c) && (!c.out.empty() || process(c));
          if (!keep) why = "the connection failed";
        } else if (ev & (POLLIN | POLLHUP | POLLERR)) {
          // A hang-up while an answer waits to go out: nobody will take it.
          keep = c.out.empty() && serve(c, &why);
        }
      } catch (const std::bad_alloc&) {
        // What this client asked for does not fit: it goes, the rest stay.
        keep = false;
        why = "out of memory for what it sent";
      }
      if (!keep) {
        drop(i, why);
        continue;
      }
      if (c.inFrame && now - c.frameStarted > std::chrono::milliseconds(options_.frameTimeoutMs))
        drop(i, "a frame stayed unfinished too long");
    }
    if (accepting && (fds[1].revents & POLLIN)) accept_clients();

    if (Clock::now() >= nextTick) {
      tick();
      nextTick += kTick;
      if (nextTick < Clock::now()) nextTick = Clock::now() + kTick;
    }
  }
}

void DataServer::count_refusal() {
  std::lock_guard<std::mutex> lock(statsLock_);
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
    if (clients_.size() >= maxClients_) {
      // Full: the longest idle connection that never took channels makes
      // room; without one, the newcomer is refused.
      size_t idle = clients_.size();
      for (size_t i = 0; i < clients_.size(); ++i) {
        const Client& c = *clients_[i];
        if (c.channels.empty() && !c.inFrame && c.out.empty() &&
            (idle == clients_.size() || c.lastInput < clients_[idle]->lastInput))
          idle = i;
      }
      count_refusal();
      if (idle == clients_.size()) {
        ::close(fd);
        auto now = Clock::now();
        if (now - lastAcceptReport_ >= kReportEvery) {
          message("%zu clients connected, the most allowed; refusing new ones", clients_.size());
          lastAcceptReport_ = now;
        }
        continue;
      }
      drop(idle, "idle without channels while the server is full");
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->id = nextClientId_++;
    c->lastInput = Clock::now();
    message("client %llu connected", c->id);
    clients_.push_back(std::move(c));
    std::lock_guard<std::mutex> lock(statsLock_);
    ++stats_.clients;
    ++stats_.clientsServed;
  }
}

bool DataServer::make_room(Client& c, const char** why) {
  if (c.have < c.capacity) return true;
  // The buffer doubles, gaining at least kReadRoom, but never past the frame
  // under way: a length field alone is not an order for memory.
  size_t want = c.capacity == 0 ? kFirstRoom : std::max(c.capacity * 2, c.have + kReadRoom);
  size_t frame = 0;
  if (dispatch_frame_size({c.in.get(), c.have}, &frame) == DISPATCH_FRAME_OK && frame > c.have)
    want = std::min(want, frame);
  want = std::min(want, kMaxFrameBytes + kReadRoom);
  if (want <= c.have) {
    *why = "its buffer is full";
    return false;
  }
  size_t more = want - c.capacity;
  if (bufferedBytes_ + more > options_.maxBufferedBytes) {
    *why = "the server's memory for unfinished frames is used up";
    return false;
  }
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[want]);
  if (!bigger) {
    *why = "out of memory for its frame";
    return false;
  }
  if (c.have) std::memcpy(bigger.get(), c.in.get(), c.have);
  c.in = std::move(bigger);
  c.capacity = want;
  bufferedBytes_ += more;
  return true;
}

void DataServer::release_buffer(Client& c) {
  bufferedBytes_ -= c.capacity;
  c.in.reset();
  c.capacity = 0;
}

bool DataServer::serve(Client& c, const char** why) {
  // A client waits for each answer, so a few reads see all it has sent.
  for (int reads = 0; reads < 16 && c.out.empty(); ++reads) {
    if (!make_room(c, why)) return false;
    ssize_t n = ::recv(c.fd, c.in.get() + c.have, c.capacity - c.have, 0);
    if (n == 0) {
      message("client %llu left", c.id);
      return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      message("client %llu: %s", c.id, std::strerror(errno));
      return false;
    }
    c.have += static_cast<size_t>(n);
    c.lastInput = Clock::now();
    c.inputThisTick = true;
    if (!process(c)) return false;
    // All answered: the client waits for its answer and sends nothing more.
    if (c.have == 0) break;
  }
  return true;
}

bool DataServer::process(Client& c) {
  size_t pos = 0;
  bool ok = true;
  // One answer at a time: frames sent ahead of it wait in the buffer.
  while (c.out.empty()) {
    std::span<const uint8_t> rest(c.in.get() + pos, c.have - pos);
    size_t size = 0;
    int32_t rc = dispatch_frame_size(rest, &size);
    if (rc == DISPATCH_FRAME_OK && rest.size() >= size) {
      DispatchFrame frame;
      rc = dispatch_parse(rest.first(size), &frame);
      if (rc == DISPATCH_FRAME_OK && frame.kind != DispatchKind::Call) rc = DISPATCH_FRAME_BAD_KIND;
      if (rc == DISPATCH_FRAME_OK) {
        answer(c, frame);
        pos += size;
        if (!send_pending(c)) {
          ok = false;
          break;
        }
        continue;
      }
    }
    if (rc == DISPATCH_FRAME_SHORT || rc == DISPATCH_FRAME_OK) break;
    message("client %llu sent a bad frame (%s); closing its connection", c.id,
            dispatch_frame_status_text(rc));
    std::lock_guard<std::mutex> lock(statsLock_);
    ++stats_.badFrames;
    return false;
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
  c.writer.begin(DispatchKind::Result, f.dispatchId, f.sequence);
  auto reply = [&](auto result) {
    if constexpr (std::is_same_v<decltype(result), double>)
      c.writer.add_double(result);
    else
      c.writer.add_long(result);
  };
  if (!signature) {
    reply(int32_t{DATASERVER_ERR_UNKNOWN});
  } else if (!dispatch_matches(f, signature)) {
    reply(int32_t{DATASERVER_ERR_ARGS});
  } else {
    switch (f.dispatchId) {
#define DATASERVER_HANDLER_CASE(name, id, args, result)                                     \
  case kDispatch##name: {                                                                   \
    typename typed_call::Result<result>::type r =                                           \
        typed_call::apply<args>(f, [&](auto&&... a) { return on_##name(c, a...); });        \
    reply(r);                                                                               \
    break;                                                                                  \
  }
      DISPATCH_CALL_MAP(DATASERVER_HANDLER_CASE)
#undef DATASERVER_HANDLER_CASE
    }
  }
  std::span<const uint8_t> bytes = c.writer.finish();
  c.out.assign(bytes.begin(), bytes.end());
  c.outSent = 0;

  std::lock_guard<std::mutex> lock(statsLock_);
  ++stats_.calls;
  stats_.bufferedBytes = bufferedBytes_;
}

ChannelInfo* DataServer::channel_info(Client& c, int32_t channel) {
  if (channel < 0 || static_cast<size_t>(channel) >= c.channels.size()) return nullptr;
  return &c.channels[static_cast<size_t>(channel)];
}

int32_t DataServer::on_AllocateChannels(Client& c, int32_t count) {
  if (count < 1 || count > kMaxChannels) return DATASERVER_ERR_RANGE;
  // This client's old table ends with the new attach; the others' stay, and
  // all together stay within the server's channels.
  size_t others = 0;
  for (auto& other : clients_)
    if (other.get() != &c) others += other->channels.size();
  if (others + static_cast<size_t>(count) > options_.maxChannels) {
    if (!c.refusalReported)
      message("client %llu: %d channels refused, %zu of at most %u are taken", c.id, count, others,
              options_.maxChannels);
    c.refusalReported = true;
    count_refusal();
    return DATASERVER_ERR_RANGE;
  }
  if (!may_begin_recording(c)) {
    if (!c.refusalReported)
      message("client %llu begins recordings too often; refusing them for a while", c.id);
    c.refusalReported = true;
    count_refusal();
    return DATASERVER_ERR_RECORDING;
  }
  // A new attach: whatever was recorded before ends here.
  end_recording(c);
  std::string failure;
  std::string base = "tarvo-" + now_text() + "-client" + std::to_string(c.id);
  writer_->run(
      [&] { c.recording = Recording::create(options_.recordingDir, base, &failure).release(); });
  if (!c.recording) {
    message("client %llu: %s", c.id, failure.c_str());
    return DATASERVER_ERR_RECORDING;
  }
  c.failureReported = false;
  c.refusalReported = false;
  c.recordedValues = 0;
  c.channels.assign(static_cast<size_t>(count), ChannelInfo{});
  c.pending.resize(c.channels.size());
  publish_channels();
  message("client %llu: %d channels, recording to %s", c.id, count, c.recording->path().c_str());
  std::lock_guard<std::mutex> lock(statsLock_);
  ++stats_.files;
  files_.push_back(c.recording->path());
  return DATASERVER_OK;
}

int32_t DataServer::on_ReleaseChannels(Client& c) {
  end_recording(c);
  return DATASERVER_OK;
}

void DataServer::describe(Client& c, int32_t channel) {
  const ChannelInfo& info = c.channels[static_cast<size_t>(channel)];
  // Counted like values: a client repeating descriptions faster than the
  // disk takes them waits for it, as one sending values does.
  size_t bytes = sizeof(ChannelInfo) + info.name.size() + info.unit.size() + info.device.size() +
                 info.key.size();
  writer_->post([r = c.recording, channel, described = info] { r->describe(channel, described); },
                bytes);
}

int32_t DataServer::on_SetChannelParams(Client& c, int32_t channel, std::string_view name,
                                        std::string_view unit, float samplingFrequency,
                                        float level, float resolution, float constant) {
  ChannelInfo* info = channel_info(c, channel);
  if (!info) return DATASERVER_ERR_CHANNEL;
  // What came under the old description is written under it.
  hand_over(c, channel);
  info->name = name;
  info->unit = unit;
  info->samplingFrequency = samplingFrequency;
  info->level = level;
  info->resolution = resolution;
  info->constant = constant;
  describe(c, channel);
  return DATASERVER_OK;
}

int32_t DataServer::on_SetChannelId(Client& c, int32_t channel, std::string_view key) {
  ChannelInfo* info = channel_info(c, channel);
  if (!info) return DATASERVER_ERR_CHANNEL;
  hand_over(c, channel);
  info->key = key;
  describe(c, channel);
  return DATASERVER_OK;
}

int32_t DataServer::on_SetChannelDevice(Client& c, int32_t channel, std::string_view device) {
  ChannelInfo* info = channel_info(c, channel);
  if (!info) return DATASERVER_ERR_CHANNEL;
  hand_over(c, channel);
  info->device = device;
  describe(c, channel);
  return DATASERVER_OK;
}

int32_t DataServer::on_SetChannelState(Client& c, int32_t channel, int32_t state) {
  ChannelInfo* info = channel_info(c, channel);
  if (!info) return DATASERVER_ERR_CHANNEL;
  hand_over(c, channel);
  info->state = state;
  describe(c, channel);
  return DATASERVER_OK;
}

int32_t DataServer::on_PutData(Client& c, int32_t channel, double time, int32_t count,
                               const DispatchValue& values) {
  if (!channel_info(c, channel)) return DATASERVER_ERR_CHANNEL;
  size_t n = values.float_count();
  if (count < 0 || static_cast<size_t>(count) != n) return DATASERVER_ERR_ARGS;
  if (c.recording->failed()) {
    report_failure(c);
    return DATASERVER_ERR_RECORDING;
  }
  Pending& p = c.pending[static_cast<size_t>(channel)];
  pendingBytes_ += p.add(values, time);
  if (p.size >= Recording::kChunkValues) hand_over(c, channel);
  // Many channels with a few values each: they go to the writer now rather
  // than each waiting for its chunk or the tick.
  if (pendingBytes_ > kMaxPendingBytes)
    for (size_t ch = 0; ch < c.pending.size(); ++ch) hand_over(c, static_cast<int32_t>(ch));
  c.recordedValues += n;
  valuesThisSecond_ += n;
  std::lock_guard<std::mutex> lock(statsLock_);
  stats_.values += n;
  return DATASERVER_OK;
}

int32_t DataServer::on_CheckServer(Client& c) {
  if (c.recording && c.recording->failed()) {
    report_failure(c);
    return DATASERVER_ERR_RECORDING;
  }
  return DATASERVER_OK;
}

double DataServer::on_GetServerTime(Client&) {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void DataServer::publish_channels() {
  uint32_t channels = 0;
  for (auto& c : clients_) channels += static_cast<uint32_t>(c->channels.size());
  std::lock_guard<std::mutex> lock(statsLock_);
  stats_.channels = channels;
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

void DataServer::drop(size_t index, const char* why) {
  Client& c = *clients_[index];
  if (why) message("client %llu: %s; closing its connection", c.id, why);
  end_recording(c);
  release_buffer(c);
  ::close(c.fd);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
  std::lock_guard<std::mutex> lock(statsLock_);
  --stats_.clients;
  stats_.bufferedBytes = bufferedBytes_;
}

void DataServer::tick() {
  // A buffer that grew for large frames goes back once its client has sent
  // nothing for a tick.
  for (auto& c : clients_) {
    if (c->have == 0 && !c->inputThisTick && c->capacity > kIdleBufferBytes) release_buffer(*c);
    c->inputThisTick = false;
  }
  {
    std::lock_guard<std::mutex> lock(statsLock_);
    stats_.bufferedBytes = bufferedBytes_;
  }
  // At most a second of values waits here; the file is flushed behind them.
  for (auto& c : clients_) {
    if (!c->recording) continue;
    if (c->recording->failed()) {
      report_failure(*c);
      continue;
    }
    for (size_t ch = 0; ch < c->pending.size(); ++ch) hand_over(*c, static_cast<int32_t>(ch));
    writer_->post([r = c->recording] { r->flush(); });
  }
  DataServerStats s = stats();
  if (options_.secondLine)
    message("clients %u channels %u values %llu/s total %llu", s.clients, s.channels,
            static_cast<unsigned long long>(valuesThisSecond_),
            static_cast<unsigned long long>(s.values));
  valuesThisSecond_ = 0;
}

void DataServer::cleanup() {
  while (!clients_.empty()) drop(clients_.size() - 1, "the server stops");
  // Runs every job still queued: the recordings are closed when it returns.
  writer_.reset();
  if (markerMade_) {
    ::shm_unlink(options_.markerName.c_str());
    markerMade_ = false;
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(socketPath_.c_str());
    DataServerStats s = stats();
    message(
        "stopped: %llu clients served, %llu calls, %llu values, %llu recordings, %llu bad frames",
        static_cast<unsigned long long>(s.clientsServed), static_cast<unsigned long long>(s.calls),
        static_cast<unsigned long long>(s.values), static_cast<unsigned long long>(s.files),
        static_cast<unsigned long long>(s.badFrames));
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
  if (!c.recording || p.size == 0) return;
  auto batch = std::make_shared<Pending>(std::move(p));
  p = Pending{};
  size_t bytes = batch->bytes();
  pendingBytes_ -= bytes;
  writer_->post(
      [r = c.recording, channel, info = c.channels[static_cast<size_t>(channel)], batch] {
        r->append(channel, info, batch->values.get(), batch->size, batch->blocks.data(),
                  batch->blocks.size() / 2);
      },
      bytes);
}

void DataServer::end_recording(Client& c) {
  if (c.recording) {
    for (size_t ch = 0; ch < c.pending.size(); ++ch) hand_over(c, static_cast<int32_t>(ch));
    message("client %llu: recording %s ended, %llu values", c.id, c.recording->path().c_str(),
            static_cast<unsigned long long>(c.recordedValues));
    writer_->post([r = c.recording] { delete r; });
    c.recording = nullptr;
  }
  for (const Pending& p : c.pending) pendingBytes_ -= p.bytes();
  c.pending.clear();
  c.channels.clear();
  publish_channels();
}

void DataServer::report_failure(Client& c) {
  if (c.failureReported) return;
  message("client %llu: %s", c.id, c.recording->failure().c_str());
  c.failureReported = true;
}
