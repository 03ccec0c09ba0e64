// The routing of shared-port datagrams by sender, and the bounded inbox of
// one session: a ring of queued slots and a stack of free ones
// (link/datagram_router.h).
#include "link/datagram_router.h"

#include <algorithm>
#include <atomic>
#include <bit>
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

namespace {

std::size_t ring_mask(std::size_t bound) { return std::bit_ceil(2 * bound) - 1; }

}  // namespace

DatagramInbox::DatagramInbox(std::size_t bound)
    : bound_(std::max<std::size_t>(bound, 1)), mask_(ring_mask(bound_)), queue_(mask_ + 1) {
  MutexLock held(lock_);
  spare_.reserve(slots());
  returned_.reserve(slots());
  // Each slot on its own, since slots travel: one pushed in may have been
  // made by another inbox or by the port.
  try {
    for (std::size_t i = 0; i < slots(); ++i)
      spare_.push_back(std::make_unique_for_overwrite<DatagramSlot>().release());
  } catch (...) {
    for (DatagramSlot* slot : spare_) delete slot;
    throw;
  }
}

DatagramInbox::~DatagramInbox() {
  MutexLock held(lock_);
  for (DatagramSlot* slot : spare_) delete slot;
  for (DatagramSlot* slot : returned_) delete slot;
  for (std::size_t at = taken_.load(); at != pushed_.load(); ++at) delete queue_[at & mask_].slot;
}

// Queued and being fed from together never pass 2 x bound, so a free slot
// is there whenever the queue has room: taken_ is read first, and the
// consumer gave back the slots of its last batch before it moved taken_ on.
// The slot freed last goes out first: it is the likeliest to be in the
// caches still, where the kernel's copy into it is quicker (handing out the
// oldest free one, as a ring of free slots would, made the shared port's
// receive with the kernel about 15 % slower here).
DatagramSlot* DatagramInbox::push(DatagramSlot* slot, std::size_t length) {
  const std::size_t pushed = pushed_.load(std::memory_order_relaxed);
  const std::size_t taken = taken_.load(std::memory_order_acquire);
  if (returns_.load(std::memory_order_acquire) != returns_seen_) {
    MutexLock held(lock_);
    spare_.insert(spare_.end(), returned_.begin(), returned_.end());
    returned_.clear();
    returns_seen_ = returns_.load(std::memory_order_relaxed);
  }
  if (length > DatagramSlot::kBytes || pushed - taken >= bound_ || spare_.empty()) {
    dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return slot;
  }
  DatagramSlot* exchange = spare_.back();
  spare_.pop_back();
  queue_[pushed & mask_] = {slot, length};
  pushed_.store(pushed + 1, std::memory_order_release);
  return exchange;
}

void DatagramInbox::give_back(std::size_t first, std::size_t last) {
  MutexLock held(lock_);
  for (std::size_t at = first; at != last; ++at) returned_.push_back(queue_[at & mask_].slot);
  returns_.store(returns_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::size_t DatagramInbox::free_slots() const {
  MutexLock held(lock_);
  return spare_.size() + returned_.size();
}

}  // namespace tarvo::link
