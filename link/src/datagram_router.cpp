// The routing of shared-port datagrams by sender, and the bounded inbox of
// one session with its exchange of slots (link/datagram_router.h).
#include "link/datagram_router.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

using tarvo::rt::MutexLock;

namespace tarvo::link {

bool DatagramRouter::add(uint32_t address, DatagramSink& sink) {
  MutexLock held(lock_);
  for (const auto& [routed, to] : routes_)
    if (routed == address) return false;
  routes_.emplace_back(address, &sink);
  return true;
}

void DatagramRouter::remove(uint32_t address, const DatagramSink& sink) {
  MutexLock held(lock_);
  std::erase_if(routes_,
                [&](const auto& route) { return route.first == address && route.second == &sink; });
}

bool DatagramRouter::route(uint32_t sender, DatagramSlot*& slot, std::size_t length) {
  {
    MutexLock held(lock_);
    for (const auto& [routed, sink] : routes_) {
      if (routed != sender) continue;
      slot = sink->deliver(slot, length);
      return true;
    }
  }
  note_stranger();
  return false;
}

// One writer, the receiving thread; readers may be anywhere.
void DatagramRouter::note_stranger() {
  strangers_.store(strangers_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::size_t DatagramRouter::size() const {
  MutexLock held(lock_);
  return routes_.size();
}

DatagramInbox::DatagramInbox(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {
  MutexLock held(lock_);
  free_.reserve(slots());
  queued_.reserve(bound_);
  taken_.reserve(bound_);
  // Each slot on its own, since slots travel: one pushed in may have been
  // made by another inbox or by the port.
  try {
    for (std::size_t i = 0; i < slots(); ++i)
      free_.push_back(std::make_unique_for_overwrite<DatagramSlot>().release());
  } catch (...) {
    for (DatagramSlot* slot : free_) delete slot;
    throw;
  }
}

DatagramInbox::~DatagramInbox() {
  MutexLock held(lock_);
  for (DatagramSlot* slot : free_) delete slot;
  for (const Queued& queued : queued_) delete queued.slot;
  for (const Queued& queued : taken_) delete queued.slot;
}

// Queued and being fed from together never pass 2 x bound, so a free slot
// is there whenever the queue has room. The slot freed last goes out first:
// it is the likeliest to be in the caches still, where the kernel's copy
// into it is quicker (handing out the oldest free one, as a ring would, made
// the shared port's receive with the kernel about 15 % slower here).
DatagramSlot* DatagramInbox::push(DatagramSlot* slot, std::size_t length) {
  MutexLock held(lock_);
  if (length > DatagramSlot::kBytes || queued_.size() >= bound_ || free_.empty()) {
    dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return slot;
  }
  queued_.push_back({slot, length});
  DatagramSlot* exchange = free_.back();
  free_.pop_back();
  return exchange;
}

// The consumer's list is empty here, so the swap hands the producer
// reserved room and allocates nothing.
void DatagramInbox::take() {
  MutexLock held(lock_);
  queued_.swap(taken_);
}

void DatagramInbox::give_back() {
  MutexLock held(lock_);
  for (const Queued& queued : taken_) free_.push_back(queued.slot);
  taken_.clear();
}

std::size_t DatagramInbox::discard() {
  MutexLock held(lock_);
  const std::size_t count = queued_.size();
  for (const Queued& queued : queued_) free_.push_back(queued.slot);
  queued_.clear();
  return count;
}

std::size_t DatagramInbox::free_slots() const {
  MutexLock held(lock_);
  return free_.size();
}

}  // namespace tarvo::link
