// The sharing of the link's one UDP port among the sessions of a process,
// free of sockets: a router that hands each datagram to the session whose
// device sent it (a datagram belongs to the session linked to its sender's
// address) and counts the datagrams of strangers, and the bounded inbox
// through which a session's I/O thread takes the datagrams routed to it.
// Datagrams are never copied on the way: the port receives each into a
// slot, the slot itself goes to the session, and the session gives the port
// a free slot of its own in exchange. The socket that feeds the router lives
// in datagram_port.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "runtime/mutex.h"

namespace tarvo::link {

// Room for one whole datagram of any size: the 65536 bytes of a session's
// own datagram buffer. Made with new, uninitialised (a slot's pages are
// touched only as far as datagrams fill it).
struct DatagramSlot {
  static constexpr std::size_t kBytes = 65536;
  alignas(64) uint8_t bytes[kBytes];
};

// Where the router hands the datagrams of one sender. deliver runs on the
// routing thread with the router's lock held, so a sink that has left the
// router gets no more calls once remove has returned; it must not wait and
// must not call back into the router.
class DatagramSink {
 public:
  // Takes the datagram of length bytes at the start of *slot and returns the
  // slot the routing thread receives into next: another one when the sink
  // kept slot (slot is then the sink's), slot itself when it dropped the
  // datagram.
  virtual DatagramSlot* deliver(DatagramSlot* slot, std::size_t length) = 0;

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
  // Hands the datagram of length bytes in *slot to the sink of sender and
  // sets slot to the one to receive into next (the sink's exchange, or slot
  // unchanged). True when a sink had sender; false when the datagram came
  // from a stranger (counted and dropped; slot unchanged).
  bool route(uint32_t sender, DatagramSlot*& slot, std::size_t length) TARVO_EXCLUDES(lock_);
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

// Whole datagrams, each in its slot, queued by one producer for one
// consumer, at most bound of them at a time. The inbox owns 2 x bound slots
// from its construction to its destruction (which ones changes with every
// exchange), so the batch the consumer feeds from never takes room from the
// queue. The queue is a ring without a lock; the slots of a fed batch go
// back under a lock once a batch, and the producer takes them back onto
// its own stack of free slots before the older ones there (the last freed,
// the likeliest in the caches, is handed out first). Pushing and taking
// allocate nothing.
class DatagramInbox {
 public:
  // bound: the datagrams queued at most (at least 1).
  explicit DatagramInbox(std::size_t bound);
  // Frees every slot the inbox holds, queued or free. Neither side may run.
  ~DatagramInbox();
  DatagramInbox(const DatagramInbox&) = delete;
  DatagramInbox& operator=(const DatagramInbox&) = delete;

  // Producer: queues the datagram of length bytes at the start of *slot,
  // which the inbox then owns, and returns a free slot of the inbox in
  // exchange. When bound datagrams are queued already, or length passes a
  // slot, drops the datagram (counted) and returns slot itself.
  DatagramSlot* push(DatagramSlot* slot, std::size_t length) TARVO_EXCLUDES(lock_);
  // Consumer: takes every datagram queued so far and calls fn with each, in
  // the order pushed (a push meanwhile waits for the next drain); then their
  // slots are free again. Returns how many it took.
  template <typename Fn>
  std::size_t drain(Fn&& fn) TARVO_EXCLUDES(lock_);
  // Consumer: makes the queued datagrams' slots free again unread; returns
  // how many there were.
  std::size_t discard() TARVO_EXCLUDES(lock_) {
    return drain([](std::span<const uint8_t>) {});
  }
  // The slots neither queued nor being fed from; while neither side runs.
  std::size_t free_slots() const TARVO_EXCLUDES(lock_);
  // The slots the inbox owns: 2 x bound.
  std::size_t slots() const { return 2 * bound_; }
  // Datagrams dropped so far because the inbox was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Queued {
    DatagramSlot* slot;
    std::size_t length;
  };
  // Makes the slots of queued datagrams first to last free again.
  void give_back(std::size_t first, std::size_t last) TARVO_EXCLUDES(lock_);

  const std::size_t bound_;
  const std::size_t mask_;            // of the ring, a power of two at least 2 x bound long
  std::vector<Queued> queue_;         // the ring; a datagram's place is its count & mask_
  std::vector<DatagramSlot*> spare_;  // the producer's free slots, the next on top
  mutable tarvo::rt::Mutex lock_;
  std::vector<DatagramSlot*> returned_ TARVO_GUARDED_BY(lock_);  // freed since the producer looked
  // Counts that only grow, each written by one side alone, on a cache line
  // of its own.
  alignas(64) std::atomic<std::size_t> pushed_{0};   // producer: datagrams queued
  alignas(64) std::atomic<std::size_t> taken_{0};    // consumer: datagrams taken into a batch
  alignas(64) std::atomic<std::size_t> returns_{0};  // consumer: batches given back
  std::size_t returns_seen_ = 0;                     // producer: batches taken onto spare_
  std::atomic<uint64_t> dropped_{0};
};

template <typename Fn>
std::size_t DatagramInbox::drain(Fn&& fn) {
  const std::size_t first = taken_.load(std::memory_order_relaxed);
  const std::size_t last = pushed_.load(std::memory_order_acquire);
  if (first == last) return 0;
  // From here the producer has room for bound more while this batch is fed.
  taken_.store(last, std::memory_order_release);
  struct GiveBack {
    DatagramInbox* inbox;
    std::size_t first, last;
    ~GiveBack() { inbox->give_back(first, last); }
  } give_back{this, first, last};
  for (std::size_t at = first; at != last; ++at) {
    const Queued& queued = queue_[at & mask_];
    fn(std::span<const uint8_t>(queued.slot->bytes, queued.length));
  }
  return last - first;
}

}  // namespace tarvo::link
