// The client end of the dispatch transport: one Unix-domain stream socket to
// the data server, one call frame out and one result frame back per call,
// the calls of a batch sent ahead of their results.
// Not thread-safe: one thread (the feed thread) makes every call; another
// thread may only cancel them, through the cancel descriptor given at connect.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatch_protocol.h"

namespace tarvo::bridge {

// Transport failures, returned by the calls in place of a result. All
// negative and apart from the data server's own results.
#define DISPATCH_RESULT_MAP(X)                                              \
  X(DISPATCH_OK, 0, "success")                                              \
  X(DISPATCH_ERR_CLOSED, -101, "the transport is not open")                 \
  X(DISPATCH_ERR_CONNECT, -102, "no data server answers at the socket")     \
  X(DISPATCH_ERR_IO, -103, "the connection failed or the server closed it") \
  X(DISPATCH_ERR_TIMEOUT, -104, "no answer in time")                        \
  X(DISPATCH_ERR_PROTOCOL, -105, "the answer is not a well-formed result")  \
  X(DISPATCH_ERR_ARGS, -106, "an argument does not fit in a frame")         \
  X(DISPATCH_ERR_PATH, -107, "no usable runtime directory for the socket")  \
  X(DISPATCH_ERR_CANCELLED, -108, "the call was cancelled by its owner")

enum DispatchResult : int32_t {
#define DISPATCH_RESULT_ENUM(name, value, text) name = value,
  DISPATCH_RESULT_MAP(DISPATCH_RESULT_ENUM)
#undef DISPATCH_RESULT_ENUM
};

const char* dispatch_result_text(int32_t result);

// The directory the socket lives in: $XDG_RUNTIME_DIR when set, else
// /tmp/tarvo-UID, made with mode 0700 when missing. Either is refused unless
// it is a directory (not a link) of ours that no one else may enter. Empty on
// failure, with *refusal (when given) naming the directory and the reason.
std::string dispatch_runtime_dir(std::string* refusal = nullptr);
// The socket of the data server whose class identifier is clsid. Empty when
// there is no usable runtime directory or the path is too long for a socket.
std::string dispatch_socket_path(std::string_view clsid, std::string* refusal = nullptr);

// One argument of a call. Texts and arrays are referred to, not copied: they
// must live until the call returns.
struct DispatchArg {
  DispatchType type = DispatchType::Long;
  int32_t l = 0;
  double d = 0;
  float f = 0;
  std::string_view text;
  const float* floats = nullptr;
  size_t floatCount = 0;

  static DispatchArg Long(int32_t v) {
    DispatchArg a;
    a.type = DispatchType::Long;
    a.l = v;
    return a;
  }
  static DispatchArg Double(double v) {
    DispatchArg a;
    a.type = DispatchType::Double;
    a.d = v;
    return a;
  }
  static DispatchArg Float(float v) {
    DispatchArg a;
    a.type = DispatchType::Float;
    a.f = v;
    return a;
  }
  static DispatchArg Text(std::string_view v) {
    DispatchArg a;
    a.type = DispatchType::Text;
    a.text = v;
    return a;
  }
  static DispatchArg Floats(const float* v, size_t n) {
    DispatchArg a;
    a.type = DispatchType::FloatArray;
    a.floats = v;
    a.floatCount = n;
    return a;
  }
};

// One call of a batch sent ahead (DispatchTransport::call_ahead).
struct DispatchRequest {
  int32_t dispatchId = 0;
  std::span<const DispatchArg> args;
};

class DispatchTransport {
 public:
  using Clock = std::chrono::steady_clock;

  // How long one call may take, send and answer together.
  static constexpr int kDefaultTimeoutMs = 3000;

  // Connects to the socket at path. nullptr on failure, with *error set.
  // cancelFd, when not -1, is a descriptor that another thread makes
  // readable to end the connect and every wait of later calls at once with
  // DISPATCH_ERR_CANCELLED (which closes the transport, as any failure does).
  static std::unique_ptr<DispatchTransport> connect(const std::string& path, int timeoutMs,
                                                    int32_t* error, int cancelFd = -1);
  ~DispatchTransport();
  DispatchTransport(const DispatchTransport&) = delete;
  DispatchTransport& operator=(const DispatchTransport&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void close();

  // Makes one call and waits for its result. DISPATCH_OK with *result the
  // answer's value (a long or a double); otherwise a DISPATCH_ERR_ code and,
  // for any failure on the wire, the transport is closed: after a lost
  // answer the stream cannot be trusted to be in step.
  int32_t call(int32_t dispatchId, std::span<const DispatchArg> args, DispatchValue* result);

  // Makes calls in order, sending each without waiting for the answers of
  // those before it, then takes the answers, in order: the batch costs both
  // ends one wait (a few, when it is larger than the socket's buffer)
  // instead of one per call. results[i] is the long answer of calls[i] or a
  // DISPATCH_ERR_ code. A call whose arguments do not fit ends the batch
  // unsent (DISPATCH_ERR_ARGS; the transport stays open), and so does a
  // failure on the wire for every call not yet answered (the transport
  // closes). Returns the number of calls sent. One deadline of the call
  // time-out covers the whole batch.
  size_t call_ahead(std::span<const DispatchRequest> calls, int32_t* results);

  // Convenience forms: the long (or double) result, or the failure code.
  int32_t call_long(int32_t dispatchId, std::span<const DispatchArg> args);
  double call_double(int32_t dispatchId, std::span<const DispatchArg> args);

 private:
  // A call frame ready to go: the encoded head in the writer's buffer and the
  // caller's float values that follow it on the wire (none when externalBytes is 0).
  struct OutgoingFrame {
    std::span<const uint8_t> head;
    const float* external = nullptr;
    size_t externalBytes = 0;
  };

  DispatchTransport(int fd, int timeoutMs, int cancelFd)
      : fd_(fd), timeoutMs_(timeoutMs), cancelFd_(cancelFd) {}
  int32_t fail(int32_t code);
  // Builds the call frame; DISPATCH_ERR_ARGS when an argument does not fit.
  int32_t encode(int32_t dispatchId, uint32_t sequence, std::span<const DispatchArg> args,
                 OutgoingFrame* out);
  // Writes count pieces whole, in order, by the deadline; a DISPATCH_ERR_
  // code otherwise. Advances the pieces as they go out.
  int32_t send(iovec* pieces, size_t count, Clock::time_point deadline);
  // Reads one result frame by the deadline and checks its kind, dispatch id,
  // sequence and type; the value goes to *result. Results that came with it
  // wait in rx_ for the next read.
  int32_t read_result(int32_t dispatchId, uint32_t sequence, Clock::time_point deadline,
                      DispatchValue* result);

  int fd_;
  int timeoutMs_;
  int cancelFd_;
  uint32_t sequence_ = 0;
  DispatchWriter writer_;
  // Received bytes not yet taken: rx_[rxStart_, rxEnd_). Room for a batch's
  // results, so that they are read with one receive.
  uint8_t rx_[4096];
  size_t rxStart_ = 0;
  size_t rxEnd_ = 0;
  // A batch's call heads, one after another, and the pieces that send them.
  std::vector<uint8_t> heads_;
  std::vector<iovec> pieces_;
};

}  // namespace tarvo::bridge
