// The routing of shared-port datagrams by sender, and the bounded inbox of
// one session (link/datagram_router.h).
#include "link/datagram_router.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

using tarvo::rt::MutexLock;

namespace tarvo::link {

namespace {

// The largest datagram UDP can carry, in bytes.
constexpr std::size_t kLargestDatagram = 65535;

// Bytes a queued datagram takes besides its own: its length, 4 bytes.
constexpr std::size_t kLengthBytes = 4;

}  // namespace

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

bool DatagramRouter::route(uint32_t sender, std::span<const uint8_t> datagram) {
  {
    MutexLock held(lock_);
    for (const auto& [routed, sink] : routes_) {
      if (routed != sender) continue;
      sink->deliver(datagram);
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

DatagramInbox::DatagramInbox(std::size_t capacity)
    : capacity_(std::max(capacity, kLargestDatagram + kLengthBytes)) {
  filling_.reserve(capacity_);
  taken_.reserve(capacity_);
}

bool DatagramInbox::push(std::span<const uint8_t> datagram) {
  MutexLock held(lock_);
  if (datagram.size() > kLargestDatagram ||
      filling_.size() + kLengthBytes + datagram.size() > capacity_) {
    dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return false;
  }
  const auto length = static_cast<uint32_t>(datagram.size());
  for (int i = 0; i < 4; ++i) filling_.push_back(static_cast<uint8_t>(length >> (8 * i)));
  filling_.insert(filling_.end(), datagram.begin(), datagram.end());
  return true;
}

// The consumer's storage is empty here, so the swap hands the producer
// reserved room and allocates nothing.
void DatagramInbox::take() {
  MutexLock held(lock_);
  filling_.swap(taken_);
}

}  // namespace tarvo::link
