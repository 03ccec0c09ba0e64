#include "dataserver/data_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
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

#include "bridge/dispatch_protocol.h"
#include "bridge/dispatch_transport.h"
#include "bridge/velk_server_ctrl.h"
#include "recording.h"
#include "recording_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Most channels one client may allocate.
constexpr int32_t kMaxChannels = 1024;
// Bytes asked of the socket per read when no larger frame is under way.
constexpr size_t kReadChunk = 256 * 1024;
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
struct Pending {
  std::unique_ptr<float[]> values;  // not zeroed: every value is copied in
  size_t size = 0;
  size_t capacity = 0;
  std::vector<double> blocks;

  void add(const DispatchValue& v, double time) {
    size_t n = v.float_count();
    if (size + n > capacity) {
      size_t grown = std::max({capacity * 2, size + n, Recording::kChunkValues * 2});
      std::unique_ptr<float[]> bigger(new float[grown]);
      if (size) std::memcpy(bigger.get(), values.get(), size * sizeof(float));
      values = std::move(bigger);
      capacity = grown;
    }
    blocks.push_back(static_cast<double>(size));
    blocks.push_back(time);
    v.copy_floats(values.get() + size);
    size += n;
  }
};

}  // namespace

// One connection. Its recording is used only on the writer thread, through
// jobs; here only its path and its failure flag are read.
struct DataServer::Client {
  int fd = -1;
  unsigned long long id = 0;  // numbers the connections, in the log and the file names
  std::vector<uint8_t> in;    // bytes received, the first have of them valid
  size_t have = 0;
  bool inFrame = false;  // part of a frame is waiting for the rest
  Clock::time_point frameStarted;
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
  socketPath_ = options_.socketPath.empty() ? dispatch_socket_path(CVelkServerCtrl::GetClsid())
                                            : options_.socketPath;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath_.empty() || socketPath_.size() >= sizeof addr.sun_path) {
    error_ = "no usable socket path (is XDG_RUNTIME_DIR a directory of ours?)";
    return -1;
  }
  std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());

  // A socket left by a server that did not stop cleanly is taken over; one
  // with a live server behind it is not.
  struct stat st;
  if (::lstat(socketPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error_ = socketPath_ + " exists and is not a socket";
      return -1;
    }
    int32_t rc;
    if (DispatchTransport::connect(socketPath_, 1000, &rc)) {
      error_ = "a data server already answers at " + socketPath_;
      return -1;
    }
    ::unlink(socketPath_.c_str());
  }

  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    error_ = socketPath_ + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return -1;
  }

  // The marker goes up last: whoever sees it finds the socket listening.
  int marker = ::shm_open(options_.markerName.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (marker < 0) {
    error_ = "shared memory " + options_.markerName + ": " + std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(socketPath_.c_str());
    return -1;
  }
  ::close(marker);
  markerMade_ = true;
  writer_ = std::make_unique<RecordingWriter>();
  message("listening at %s, recording to %s", socketPath_.c_str(), options_.recordingDir.c_str());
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
    fds.clear();
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& c : clients_)
      fds.push_back({c->fd, static_cast<short>(c->out.empty() ? POLLIN : POLLOUT), 0});

    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now());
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
    auto now = Clock::now();
    for (size_t i = clients_.size(); i-- > 0;) {
      Client& c = *clients_[i];
      short ev = fds[2 + i].revents;
      if (ev & POLLOUT) {
        if (!send_pending(c) || (c.out.empty() && !process(c))) {
          drop(i, "the connection failed");
          continue;
        }
      } else if (ev & (POLLIN | POLLHUP | POLLERR)) {
        // A hang-up while an answer waits to go out: nobody will take it.
        if (!c.out.empty() || !serve(c)) {
          drop(i, nullptr);
          continue;
        }
      }
      if (c.inFrame && now - c.frameStarted > std::chrono::milliseconds(options_.frameTimeoutMs))
        drop(i, "a frame stayed unfinished too long");
    }
    if (fds[1].revents & POLLIN) accept_clients();

    if (Clock::now() >= nextTick) {
      tick();
      nextTick += kTick;
      if (nextTick < Clock::now()) nextTick = Clock::now() + kTick;
    }
  }
}

void DataServer::accept_clients() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) message("accept: %s", std::strerror(errno));
      return;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->id = nextClientId_++;
    c->in.resize(kReadChunk);
    message("client %llu connected", c->id);
    clients_.push_back(std::move(c));
    std::lock_guard<std::mutex> lock(statsLock_);
    ++stats_.clients;
    ++stats_.clientsServed;
  }
}

bool DataServer::serve(Client& c) {
  // A client waits for each answer, so a few reads see all it has sent.
  for (int reads = 0; reads < 16 && c.out.empty(); ++reads) {
    if (c.have == c.in.size()) c.in.resize(c.in.size() + kReadChunk);
    ssize_t n = ::recv(c.fd, c.in.data() + c.have, c.in.size() - c.have, 0);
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
    std::span<const uint8_t> rest(c.in.data() + pos, c.have - pos);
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
    if (rc == DISPATCH_FRAME_SHORT || rc == DISPATCH_FRAME_OK) {
      // Make room for the whole frame once its length is known.
      if (rc == DISPATCH_FRAME_OK && size > c.in.size()) c.in.resize(size);
      break;
    }
    message("client %llu sent a bad frame (%s); closing its connection", c.id,
            dispatch_frame_status_text(rc));
    std::lock_guard<std::mutex> lock(statsLock_);
    ++stats_.badFrames;
    return false;
  }
  if (pos > 0) {
    std::memmove(c.in.data(), c.in.data() + pos, c.have - pos);
    c.have -= pos;
  }
  // The time a frame may take counts from its first byte.
  if (c.have > 0 && (!c.inFrame || pos > 0)) c.frameStarted = Clock::now();
  c.inFrame = c.have > 0;
  return ok;
}

void DataServer::answer(Client& c, const DispatchFrame& f) {
  const DispatchValue* v = f.values.data();
  const char* signature = dispatch_call_signature(f.dispatchId);
  int32_t result = DATASERVER_OK;
  double time = 0;
  bool answersTime = false;
  bool channelOk = false;
  if (f.count > 0 && v[0].type == DispatchType::Long)
    channelOk = v[0].l >= 0 && static_cast<size_t>(v[0].l) < c.channels.size();
  ChannelInfo* info = channelOk ? &c.channels[static_cast<size_t>(v[0].l)] : nullptr;
  if (!signature) {
    result = DATASERVER_ERR_UNKNOWN;
  } else if (!dispatch_matches(f, signature)) {
    result = DATASERVER_ERR_ARGS;
  } else {
    switch (f.dispatchId) {
      case kDispatchAllocateChannels: {
        if (v[0].l < 1 || v[0].l > kMaxChannels) {
          result = DATASERVER_ERR_RANGE;
          break;
        }
        // A new attach: whatever was recorded before ends here.
        end_recording(c);
        std::string failure;
        std::string base = "tarvo-" + now_text() + "-client" + std::to_string(c.id);
        writer_->run([&] {
          c.recording = Recording::create(options_.recordingDir, base, &failure).release();
        });
        if (!c.recording) {
          message("client %llu: %s", c.id, failure.c_str());
          result = DATASERVER_ERR_RECORDING;
          break;
        }
        c.failureReported = false;
        c.recordedValues = 0;
        c.channels.assign(static_cast<size_t>(v[0].l), ChannelInfo{});
        c.pending.resize(c.channels.size());
        publish_channels();
        message("client %llu: %d channels, recording to %s", c.id, v[0].l,
                c.recording->path().c_str());
        std::lock_guard<std::mutex> lock(statsLock_);
        ++stats_.files;
        files_.push_back(c.recording->path());
        break;
      }
      case kDispatchReleaseChannels:
        end_recording(c);
        break;
      case kDispatchSetChannelParams:
      case kDispatchSetChannelId:
      case kDispatchSetChannelDevice:
      case kDispatchSetChannelState: {
        if (!info) {
          result = DATASERVER_ERR_CHANNEL;
          break;
        }
        // What came under the old description is written under it.
        int32_t channel = v[0].l;
        hand_over(c, channel);
        if (f.dispatchId == kDispatchSetChannelParams) {
          info->name = v[1].text;
          info->unit = v[2].text;
          info->samplingFrequency = v[3].f;
          info->level = v[4].f;
          info->resolution = v[5].f;
          info->constant = v[6].f;
        }
        if (f.dispatchId == kDispatchSetChannelId) info->key = v[1].text;
        if (f.dispatchId == kDispatchSetChannelDevice) info->device = v[1].text;
        if (f.dispatchId == kDispatchSetChannelState) info->state = v[1].l;
        writer_->post(
            [r = c.recording, channel, described = *info] { r->describe(channel, described); });
        break;
      }
      case kDispatchPutData: {
        if (!info) {
          result = DATASERVER_ERR_CHANNEL;
          break;
        }
        size_t count = v[3].float_count();
        if (v[2].l < 0 || static_cast<size_t>(v[2].l) != count) {
          result = DATASERVER_ERR_ARGS;
          break;
        }
        if (c.recording->failed()) {
          report_failure(c);
          result = DATASERVER_ERR_RECORDING;
          break;
        }
        Pending& p = c.pending[static_cast<size_t>(v[0].l)];
        p.add(v[3], v[1].d);
        if (p.size >= Recording::kChunkValues) hand_over(c, v[0].l);
        c.recordedValues += count;
        valuesThisSecond_ += count;
        break;
      }
      case kDispatchCheckServer:
        if (c.recording && c.recording->failed()) {
          report_failure(c);
          result = DATASERVER_ERR_RECORDING;
        }
        break;
      case kDispatchGetServerTime:
        time = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
        answersTime = true;
        break;
    }
  }

  c.writer.begin(DispatchKind::Result, f.dispatchId, f.sequence);
  if (answersTime)
    c.writer.add_double(time);
  else
    c.writer.add_long(result);
  std::span<const uint8_t> bytes = c.writer.finish();
  c.out.assign(bytes.begin(), bytes.end());
  c.outSent = 0;

  std::lock_guard<std::mutex> lock(statsLock_);
  ++stats_.calls;
  if (f.dispatchId == kDispatchPutData && result == DATASERVER_OK)
    stats_.values += v[3].float_count();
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
  ::close(c.fd);
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
  std::lock_guard<std::mutex> lock(statsLock_);
  --stats_.clients;
}

void DataServer::tick() {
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
}

void DataServer::hand_over(Client& c, int32_t channel) {
  Pending& p = c.pending[static_cast<size_t>(channel)];
  if (!c.recording || p.size == 0) return;
  auto batch = std::make_shared<Pending>(std::move(p));
  p = Pending{};
  size_t bytes = batch->size * sizeof(float);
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
  c.pending.clear();
  c.channels.clear();
  publish_channels();
}

void DataServer::report_failure(Client& c) {
  if (c.failureReported) return;
  message("client %llu: %s", c.id, c.recording->failure().c_str());
  c.failureReported = true;
}
