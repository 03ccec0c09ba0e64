// One client's connection, served by a thread of its own: reads everything
// the client has sent ahead into an input buffer that grows only as a
// frame's bytes arrive, cuts it into frames, has each call answered by its
// CallHandler and sends the answers together, holding back the frames
// behind while the client does not take them. A frame left unfinished too
// long, a bad frame, a buffer past the server's bound or a lost peer ends
// it. What the acceptor reads of it (activity()) is atomic; the rest is the
// connection thread's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "platform.h"
#include "shared.h"

namespace tarvo::dataserver {

// Answers a connection's calls, on its thread: an object's two functions
// of these names,
//   void answer(const DispatchFrame& frame, DispatchWriter& answer);
//     adds the result of the call frame to answer, which has begun;
//   void after_wake(std::chrono::steady_clock::time_point now);
//     after each wake of the thread, at least once a second.
// A plain binding, not a virtual interface, as the server's other seams
// (ChannelTable::Server, RecordingSlot::Owner): a checking build verifies
// each use of a polymorphic object through a pipe, which cannot be made
// at the open-file limit that the server must stay up at.
class CallHandler {
 public:
  template <typename T>
  requires(!std::is_same_v<T, CallHandler>) explicit CallHandler(T& handler)
      : self_(&handler),
        answer_([](void* self, const bridge::DispatchFrame& frame, bridge::DispatchWriter& answer) {
          static_cast<T*>(self)->answer(frame, answer);
        }),
        afterWake_([](void* self, std::chrono::steady_clock::time_point now) {
          static_cast<T*>(self)->after_wake(now);
        }) {}

  void answer(const bridge::DispatchFrame& frame, bridge::DispatchWriter& answer) const {
    answer_(self_, frame, answer);
  }
  void after_wake(std::chrono::steady_clock::time_point now) const { afterWake_(self_, now); }

 private:
  void* self_;
  void (*answer_)(void*, const bridge::DispatchFrame&, bridge::DispatchWriter&);
  void (*afterWake_)(void*, std::chrono::steady_clock::time_point);
};

// What the acceptor weighs a connection by.
struct Activity {
  bool busy = false;  // inside a frame, or an answer is waiting
  std::chrono::steady_clock::rep lastInput = 0;
  // When a call was last answered; until the first, when it connected.
  std::chrono::steady_clock::rep lastCall = 0;
  bool answered = false;  // a call has been answered
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  // Serves fd (owned from here) for client number id.
  Connection(int fd, unsigned long long id, Shared& shared);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  unsigned long long id() const { return id_; }
  // Runs body(arg) on the connection's own thread; 0 or the error.
  int start(void (*body)(void*), void* arg) { return thread_.start(body, arg); }
  void join() { thread_.join(); }

  // Why serve() ended; announced: the reason was said where it arose.
  struct End {
    const char* why = nullptr;
    bool announced = false;
  };
  // Serves until the connection ends or the server stops.
  End serve(const CallHandler& calls);
  // Gives the input buffer back, out of the server's count.
  void release_buffer();
  // Ends both ways from another thread: serve() sees the end of its input.
  void cut() { platform::cut(fd_); }
  void close();

  Activity activity() const;

 private:
  // Waits for the client (its outcome in *client) or the stop, up to the
  // next wake; what wait_for returned.
  int wait(platform::Watch* client);
  // One wake: false when the connection ends, with *end saying why.
  bool step(const CallHandler& calls, End* end);
  // Reads what the client sent and answers its whole frames; false to drop it.
  bool read_and_answer(const CallHandler& calls, const char** why);
  // Makes room in the input buffer for what comes next; false when the
  // connection must go (with the reason in *why).
  bool make_room(const char** why);
  // Answers the whole frames in the buffer; false to drop the client.
  bool process(const CallHandler& calls);
  // The frame at pos of the buffer: DISPATCH_FRAME_OK with a whole call in
  // *frame and its size in *size, SHORT while it is not whole, or why it is
  // bad.
  int32_t next_frame(size_t pos, bridge::DispatchFrame* frame, size_t* size) const;
  // Drops the first pos bytes of the buffer, which were answered.
  void consume(size_t pos);
  // Answers one call; the answer waits in out_.
  void answer(const CallHandler& calls, const bridge::DispatchFrame& frame);
  bool send_pending();

  int fd_;
  const unsigned long long id_;
  Shared& shared_;
  platform::PlainThread thread_;

  // Read by the acceptor.
  std::atomic<bool> busy_{false};
  std::atomic<Clock::rep> lastInput_{0};
  std::atomic<Clock::rep> lastCall_{0};
  std::atomic<bool> answered_{false};

  std::unique_ptr<uint8_t[]> in_;  // bytes received, the first have_ of them valid
  size_t capacity_ = 0;            // of in_, counted in the server's bufferedBytes
  size_t have_ = 0;
  bool inFrame_ = false;  // part of a frame is waiting for the rest
  Clock::time_point frameStarted_;
  Clock::time_point lastRead_;  // when bytes last came
  std::vector<uint8_t> out_;    // answers not yet fully sent
  size_t outSent_ = 0;
  bridge::DispatchWriter answer_;
};

}  // namespace tarvo::dataserver
