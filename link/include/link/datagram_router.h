// The sharing of the link's one UDP port among the sessions of a process,
// free of sockets: a router that hands each datagram to the session whose
// device sent it (a datagram belongs to the session linked to its sender's
// address) and counts the datagrams of strangers, and the bounded inbox
// through which a session's I/O thread takes the datagrams routed to it.
// The socket that feeds the router lives in the session (session.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "runtime/mutex.h"

namespace tarvo::link {

// Where the router hands the datagrams of one sender. deliver runs on the
// routing thread with the router's lock held, so a sink that has left the
// router gets no more calls once remove has returned; it must not wait and
// must not call back into the router.
class DatagramSink {
 public:
  virtual void deliver(std::span<const uint8_t> datagram) = 0;

 protected:
  ~DatagramSink() = default;
};

// Routes datagrams by sender address to at most one sink per address.
// Addresses are IPv4 in network byte order, as in sin_addr.s_addr. Any
// thread; route is meant for the one receiving thread.
class DatagramRouter {
 public:
  // Gives address to sink; false, changing nothing, when another sink has it.
  bool add(uint32_t address, DatagramSink& sink) TARVO_EXCLUDES(lock_);
  // Takes address away from sink; nothing when sink does not have it.
  void remove(uint32_t address, const DatagramSink& sink) TARVO_EXCLUDES(lock_);
  // Hands datagram to the sink of sender; true when one had it, false when
  // the datagram came from a stranger (counted and dropped).
  bool route(uint32_t sender, std::span<const uint8_t> datagram) TARVO_EXCLUDES(lock_);
  // A datagram with no IPv4 sender at all: a stranger's.
  void note_stranger();
  // Datagrams dropped so far because no sink had their sender.
  uint64_t strangers() const { return strangers_.load(std::memory_order_relaxed); }
  // The number of addresses routed.
  std::size_t size() const TARVO_EXCLUDES(lock_);

 private:
  mutable tarvo::rt::Mutex lock_;
  // A handful of devices at most: a short list scans faster than a map.
  std::vector<std::pair<uint32_t, DatagramSink*>> routes_ TARVO_GUARDED_BY(lock_);
  std::atomic<uint64_t> strangers_{0};
};

// Whole datagrams queued by one producer for one consumer, up to a bound in
// bytes. The storage is reserved once: pushing and taking allocate nothing.
class DatagramInbox {
 public:
  // capacity: the bytes of queued datagrams held at most, each counting its
  // length plus 4; the larger of it and one largest datagram is reserved.
  explicit DatagramInbox(std::size_t capacity);

  // Queues a copy of datagram; false, dropping it, when it would pass the bound.
  bool push(std::span<const uint8_t> datagram) TARVO_EXCLUDES(lock_);
  // Takes every datagram queued so far and calls fn with each, in the order
  // pushed, without the lock held (a push may come meanwhile). One consumer
  // at a time. Returns how many it took.
  template <typename Fn>
  std::size_t drain(Fn&& fn) TARVO_EXCLUDES(lock_);
  // Datagrams dropped so far because the inbox was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void take() TARVO_EXCLUDES(lock_);

  const std::size_t capacity_;
  tarvo::rt::Mutex lock_;
  std::vector<uint8_t> filling_ TARVO_GUARDED_BY(lock_);
  std::vector<uint8_t> taken_;  // the consumer's
  std::atomic<uint64_t> dropped_{0};
};

template <typename Fn>
std::size_t DatagramInbox::drain(Fn&& fn) {
  take();
  std::size_t count = 0;
  std::size_t at = 0;
  while (at + 4 <= taken_.size()) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= uint32_t(taken_[at + i]) << (8 * i);
    at += 4;
    fn(std::span<const uint8_t>(taken_.data() + at, length));
    at += length;
    ++count;
  }
  taken_.clear();
  return count;
}

}  // namespace tarvo::link
