/*
 * Drives a session that has neither sockets nor an I/O thread. Bytes given to link_testing_feed
 * enter through the session's assemblers or the datagram handler, and the messages the session
 * sends gather in sent until a test takes them. The helpers take write_lock for the sending fields
 * and state_lock for the request ids.
 */
#include "link/testing.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "session.h"

LinkSession* link_testing_open_detached() {
  auto* s = new (std::nothrow) LinkSession;
  if (s == nullptr) return nullptr;
  s->detached = true;
  uv_ip4_addr("127.0.0.2", LINK_COMMAND_PORT, &s->device_address);
  return s;
}

void link_testing_feed(LinkSession* s, LinkChannel channel, const uint8_t* bytes, std::size_t count) {
  switch (channel) {
    case LinkChannel::Command: s->command_assembler.feed({bytes, count}); break;
    case LinkChannel::Second: s->second_assembler.feed({bytes, count}); break;
    case LinkChannel::Datagram:
      // Datagram bytes beyond datagram_buffer are cut off; the two stream channels take any count.
      count = std::min(count, sizeof s->datagram_buffer);
      if (count == 0) return;
      std::memcpy(s->datagram_buffer, bytes, count);
      receive_datagram(s, count, s->device_address);
      break;
  }
}

std::vector<std::vector<uint8_t>> link_testing_take_sent(LinkSession* s) {
  std::lock_guard lock(s->write_lock);
  // The list left behind is empty, so each message is returned once.
  return std::exchange(s->sent, {});
}

void link_testing_fail_sends(LinkSession* s, bool fail) {
  std::lock_guard lock(s->write_lock);
  s->fail_sends = fail;
}

uint16_t link_testing_next_request_id(LinkSession* s) {
  std::lock_guard lock(s->state_lock);
  return next_request_id(s);
}

void link_testing_set_ids(LinkSession* s, uint16_t counter, uint16_t stream_id, uint16_t file_id,
                          uint16_t query_id) {
  std::lock_guard lock(s->state_lock);
  s->id_counter = counter;
  s->stream_id = stream_id;
  s->file_id = file_id;
  s->query_id = query_id;
}

bool link_testing_closed(LinkSession* s) { return s->closed.load() != 0; }
