// Hooks for tests, benchmarks and fuzzing. A detached session has no
// sockets and no I/O thread: bytes fed to it take the receive path of a real
// session on the feeding thread, and the messages its requests send are kept
// instead of written. Not for use in the product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/link.h"

enum class LinkChannel { Command, Second, Datagram };

// A session ready for requests, as after a successful open; link_close frees it.
LinkSession* link_testing_open_detached();
// Feeds received bytes to a channel of a detached session, as its read
// callback would: to the connection's frame assembler, or as one datagram
// from the device (at most 65536 bytes).
void link_testing_feed(LinkSession* session, LinkChannel channel, const uint8_t* bytes, std::size_t count);
// Takes the messages that requests have sent so far, oldest first.
std::vector<std::vector<uint8_t>> link_testing_take_sent(LinkSession* session);
// While set, every message fails to be queued, as when libuv refuses a write.
void link_testing_fail_sends(LinkSession* session, bool fail);

// Request ids and the closed flag, for any session.
uint16_t link_testing_next_request_id(LinkSession* session);
void link_testing_set_ids(LinkSession* session, uint16_t counter, uint16_t stream_id, uint16_t file_id,
                          uint16_t query_id);
bool link_testing_closed(LinkSession* session);
