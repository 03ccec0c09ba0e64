// The client end of the dispatch transport on a Unix-domain stream socket:
// where the socket lives (a private runtime directory), the connect, and each
// call as three steps. encode builds the call frame (a last float array is
// sent from the caller's memory, not copied), send writes it out whole, and
// read_result waits for the answer and checks that it belongs to the call.
// A batch sent ahead encodes every call, sends them all with one gathered
// write, then reads the answers in order, several to a receive.
// The socket is non-blocking; every wait (platform.h) is bounded by the
// call's one deadline. Any failure on the wire closes the transport, since a
// stream with a lost or partial frame can no longer be trusted to be in step.
#include "bridge/dispatch_transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace tarvo::bridge {

namespace {

using Clock = DispatchTransport::Clock;

// Milliseconds left until deadline, at least 0.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until fd is ready for what, the deadline passes or cancelFd (when
// not -1) becomes readable.
int32_t wait_until_ready(int fd, platform::WaitFor what, Clock::time_point deadline, int cancelFd) {
  using platform::WaitResult;
  for (;;) {
    switch (platform::wait_ready(fd, what, cancelFd, ms_left(deadline))) {
      case WaitResult::Ready:
        return DISPATCH_OK;  // errors and hang-ups show in the next read or write
      case WaitResult::Cancelled:
        return DISPATCH_ERR_CANCELLED;
      case WaitResult::TimedOut:
        return DISPATCH_ERR_TIMEOUT;
      case WaitResult::Interrupted:
        continue;
      case WaitResult::Failed:
        return DISPATCH_ERR_IO;
    }
  }
}

}  // namespace

const char* dispatch_result_text(int32_t result) {
  switch (result) {
#define DISPATCH_RESULT_TEXT_CASE(name, value, text) \
  case value:                                        \
    return text;
    DISPATCH_RESULT_MAP(DISPATCH_RESULT_TEXT_CASE)
#undef DISPATCH_RESULT_TEXT_CASE
  }
  return nullptr;
}

namespace {

// Whether dir can hold the socket: a directory (not a link to one) of this
// user that nobody else may enter. Otherwise *refusal says why, naming dir.
bool private_directory(const std::string& dir, std::string* refusal) {
  struct stat st;
  std::string why;
  if (::lstat(dir.c_str(), &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISDIR(st.st_mode))
    why = "not a directory";
  else if (st.st_uid != ::getuid())
    why = "belongs to uid " + std::to_string(st.st_uid);
  else if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("open to other users (mode ") + mode + ")";
  }
  if (why.empty()) return true;
  if (refusal) *refusal = dir + ": " + why;
  return false;
}

}  // namespace

std::string dispatch_runtime_dir(std::string* refusal) {
  // The session's runtime directory is taken only on the terms of our own
  // fallback: whoever may enter the directory may call the server.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) {
    std::string dir = xdg;
    if (private_directory(dir, refusal)) return dir;
    if (refusal) *refusal = "XDG_RUNTIME_DIR " + *refusal;
    return {};
  }
  // No session runtime directory: one of our own under /tmp, which nobody
  // else may have made for us, as /tmp is shared by every user.
  std::string dir = "/tmp/tarvo-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (refusal) *refusal = dir + ": " + std::strerror(errno);
    return {};
  }
  if (!private_directory(dir, refusal)) return {};
  return dir;
}

std::string dispatch_socket_path(std::string_view clsid, std::string* refusal) {
  std::string dir = dispatch_runtime_dir(refusal);
  if (dir.empty()) return {};
  if (clsid.empty() || clsid.find('/') != std::string_view::npos) {
    if (refusal) *refusal = "the class identifier is not a file name";
    return {};
  }
  std::string path = dir + "/" + std::string(clsid);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    if (refusal) *refusal = path + ": too long for a socket";
    return {};
  }
  return path;
}

std::unique_ptr<DispatchTransport> DispatchTransport::connect(const std::string& path,
                                                              int timeoutMs, int32_t* error,
                                                              int cancelFd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = DISPATCH_ERR_PATH;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = DISPATCH_ERR_CONNECT;
    return nullptr;
  }
  // A listening Unix socket accepts or refuses at once; only a full backlog
  // makes a connect wait, and a non-blocking one then says EAGAIN without
  // anything to wait on: it is tried again every 10 ms until the time-out,
  // looking at the cancel descriptor in between.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || Clock::now() >= deadline) {
      ::close(fd);
      *error = DISPATCH_ERR_CONNECT;
      return nullptr;
    }
    if (platform::wait_ready(-1, platform::WaitFor::Read, cancelFd,
                             std::min(10, ms_left(deadline))) == platform::WaitResult::Cancelled) {
      ::close(fd);
      *error = DISPATCH_ERR_CANCELLED;
      return nullptr;
    }
  }
  *error = DISPATCH_OK;
  return std::unique_ptr<DispatchTransport>(new DispatchTransport(fd, timeoutMs, cancelFd));
}

DispatchTransport::~DispatchTransport() { close(); }

void DispatchTransport::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int32_t DispatchTransport::fail(int32_t code) {
  close();
  return code;
}

int32_t DispatchTransport::encode(int32_t dispatchId, uint32_t sequence,
                                  std::span<const DispatchArg> args, OutgoingFrame* out) {
  if (args.size() > kMaxValues) return DISPATCH_ERR_ARGS;
  // Everything but a last float array goes into the writer's buffer; that
  // array goes out from the caller's memory: the block is never copied on a
  // little-endian host.
  writer_.begin(DispatchKind::Call, dispatchId, sequence);
  out->external = nullptr;
  out->externalBytes = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const DispatchArg& a = args[i];
    switch (a.type) {
      case DispatchType::Long:
        writer_.add_long(a.l);
        break;
      case DispatchType::Double:
        writer_.add_double(a.d);
        break;
      case DispatchType::Float:
        writer_.add_float(a.f);
        break;
      case DispatchType::Text:
        if (a.text.size() > kMaxTextBytes || !dispatch_text_valid(a.text)) return DISPATCH_ERR_ARGS;
        writer_.add_text(a.text);
        break;
      case DispatchType::FloatArray:
        if (a.floatCount > kMaxFloatArray || (a.floatCount && !a.floats)) return DISPATCH_ERR_ARGS;
        if (i + 1 == args.size() && std::endian::native == std::endian::little) {
          writer_.add_float_array_external(a.floatCount);
          out->external = a.floats;
          out->externalBytes = a.floatCount * 4;
        } else {
          writer_.add_float_array(a.floats, a.floatCount);
        }
        break;
      default:
        return DISPATCH_ERR_ARGS;
    }
  }
  out->head = writer_.finish();
  return DISPATCH_OK;
}

int32_t DispatchTransport::send(iovec* pieces, size_t count, Clock::time_point deadline) {
  size_t first = 0;
  while (first < count) {
    if (pieces[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = pieces + first;
    msg.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
    // MSG_NOSIGNAL: a server that is gone must give an error, not SIGPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return DISPATCH_ERR_IO;
      int32_t rc = wait_until_ready(fd_, platform::WaitFor::Write, deadline, cancelFd_);
      if (rc != DISPATCH_OK) return rc;
      continue;
    }
    size_t sent = static_cast<size_t>(n);
    while (first < count && sent >= pieces[first].iov_len) {
      sent -= pieces[first].iov_len;
      pieces[first].iov_len = 0;
      ++first;
    }
    if (first < count) {
      pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + sent;
      pieces[first].iov_len -= sent;
    }
  }
  return DISPATCH_OK;
}

int32_t DispatchTransport::read_result(int32_t dispatchId, uint32_t sequence,
                                       Clock::time_point deadline, DispatchValue* result) {
  // The answer: a length field, then a body small enough for a result.
  constexpr size_t kLargestResult = 64;
  size_t size = 0;
  for (;;) {
    const size_t have = rxEnd_ - rxStart_;
    if (have >= kFrameLengthBytes) {
      if (dispatch_frame_size({rx_ + rxStart_, have}, &size) != DISPATCH_FRAME_OK ||
          size > kLargestResult)
        return DISPATCH_ERR_PROTOCOL;
      if (have >= size) break;
    }
    if (rxStart_ > 0) {
      std::memmove(rx_, rx_ + rxStart_, have);
      rxStart_ = 0;
      rxEnd_ = have;
    }
    // With nothing left over, the answer cannot be there before the server
    // has seen the call: wait first, read after, one system call less.
    int32_t ready = wait_until_ready(fd_, platform::WaitFor::Read, deadline, cancelFd_);
    if (ready != DISPATCH_OK) return ready;
    ssize_t n = ::recv(fd_, rx_ + rxEnd_, sizeof rx_ - rxEnd_, 0);
    if (n > 0) {
      rxEnd_ += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return DISPATCH_ERR_IO;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return DISPATCH_ERR_IO;
  }

  DispatchFrame frame;
  const int32_t parsed = dispatch_parse({rx_ + rxStart_, size}, &frame);
  rxStart_ += size;
  if (parsed != DISPATCH_FRAME_OK || frame.kind != DispatchKind::Result ||
      frame.dispatchId != dispatchId || frame.sequence != sequence ||
      (frame.values[0].type != DispatchType::Long && frame.values[0].type != DispatchType::Double))
    return DISPATCH_ERR_PROTOCOL;
  *result = frame.values[0];
  return DISPATCH_OK;
}

int32_t DispatchTransport::call(int32_t dispatchId, std::span<const DispatchArg> args,
                                DispatchValue* result) {
  if (fd_ < 0) return DISPATCH_ERR_CLOSED;
  if (args.size() > kMaxValues) return DISPATCH_ERR_ARGS;
  // An argument that does not fit is refused before anything is sent: the
  // stream stays in step and the transport stays open.
  const uint32_t sequence = ++sequence_;
  OutgoingFrame frame;
  int32_t rc = encode(dispatchId, sequence, args, &frame);
  if (rc != DISPATCH_OK) return rc;
  // One deadline for the send and the answer together.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  iovec pieces[2] = {{const_cast<uint8_t*>(frame.head.data()), frame.head.size()},
                     {const_cast<float*>(frame.external), frame.externalBytes}};
  rc = send(pieces, 2, deadline);
  if (rc == DISPATCH_OK) rc = read_result(dispatchId, sequence, deadline, result);
  return rc == DISPATCH_OK ? rc : fail(rc);
}

size_t DispatchTransport::call_ahead(std::span<const DispatchRequest> calls, int32_t* results) {
  if (calls.empty()) return 0;
  if (fd_ < 0) {
    std::fill(results, results + calls.size(), DISPATCH_ERR_CLOSED);
    return 0;
  }
  // Every head first, into one buffer, with where its floats lie; the
  // pieces can point into the buffer only once it has stopped growing.
  struct Sent {
    size_t headAt, headSize;
    const float* external;
    size_t externalBytes;
  };
  std::vector<Sent> sent;
  sent.reserve(calls.size());
  heads_.clear();
  const uint32_t firstSequence = sequence_ + 1;
  size_t count = 0;
  for (; count < calls.size(); ++count) {
    const DispatchRequest& c = calls[count];
    OutgoingFrame frame;
    const int32_t rc = c.args.size() > kMaxValues
                           ? int32_t{DISPATCH_ERR_ARGS}
                           : encode(c.dispatchId, sequence_ + 1, c.args, &frame);
    if (rc != DISPATCH_OK) break;
    ++sequence_;
    sent.push_back({heads_.size(), frame.head.size(), frame.external, frame.externalBytes});
    heads_.insert(heads_.end(), frame.head.begin(), frame.head.end());
  }
  std::fill(results + count, results + calls.size(), DISPATCH_ERR_ARGS);
  pieces_.clear();
  for (const Sent& f : sent) {
    pieces_.push_back({heads_.data() + f.headAt, f.headSize});
    if (f.externalBytes) pieces_.push_back({const_cast<float*>(f.external), f.externalBytes});
  }

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  int32_t rc = send(pieces_.data(), pieces_.size(), deadline);
  size_t answered = 0;
  while (rc == DISPATCH_OK && answered < count) {
    DispatchValue v;
    rc = read_result(calls[answered].dispatchId, firstSequence + static_cast<uint32_t>(answered),
                     deadline, &v);
    if (rc == DISPATCH_OK && v.type != DispatchType::Long) rc = DISPATCH_ERR_PROTOCOL;
    if (rc == DISPATCH_OK) results[answered++] = v.l;
  }
  if (rc != DISPATCH_OK) {
    std::fill(results + answered, results + count, rc);
    fail(rc);
  }
  return count;
}

int32_t DispatchTransport::call_long(int32_t dispatchId, std::span<const DispatchArg> args) {
  DispatchValue v;
  int32_t rc = call(dispatchId, args, &v);
  if (rc != DISPATCH_OK) return rc;
  if (v.type == DispatchType::Long) return v.l;
  return fail(DISPATCH_ERR_PROTOCOL);
}

double DispatchTransport::call_double(int32_t dispatchId, std::span<const DispatchArg> args) {
  DispatchValue v;
  int32_t rc = call(dispatchId, args, &v);
  if (rc != DISPATCH_OK) return rc;
  if (v.type == DispatchType::Double) return v.d;
  return fail(DISPATCH_ERR_PROTOCOL);
}

}  // namespace tarvo::bridge
