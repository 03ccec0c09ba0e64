// The device link: one open link to one Tarvo device, as plain functions over
// an opaque session. Results are signed integers (0 success, negative codes);
// outcomes that come later arrive through callbacks with a user pointer.
// Nothing here throws.
#pragma once

#include <cstdint>

struct LinkSession;

// Result codes of the requests. The file requests also pass on the device's
// own signed 32-bit transfer result unchanged.
#define LINK_RESULT_MAP(X)                                                    \
  X(LINK_OK, 0, "success")                                                    \
  X(LINK_ERR_FAILED, -1, "no answer in time, or the transfer failed")         \
  X(LINK_ERR_CLOSED, -3, "no session, or the session is closed for requests") \
  X(LINK_ERR_BUSY, -5, "another request runs on this session")                \
  X(LINK_ERR_STREAMING, -6, "not allowed while the stream runs")              \
  X(LINK_ERR_REFUSED, -7, "the device answered NO")

enum LinkResult : int32_t {
#define LINK_RESULT_ENUM(name, value, text) name = value,
  LINK_RESULT_MAP(LINK_RESULT_ENUM)
#undef LINK_RESULT_ENUM
};

// Name of a result code ("LINK_ERR_REFUSED"), or nullptr for a value that is
// none of ours (a device's own file-transfer result).
const char* link_result_name(int32_t result);
// One-line description of a result code, or nullptr as above.
const char* link_result_text(int32_t result);

// Why a session was lost: reported once through the lost callback and
// readable afterwards with link_lost. Errors while opening are not among
// them: those reach the open report.
#define LINK_LOST_MAP(X)                                                            \
  X(LINK_LOST_CLOSED, 1, "a connection reported an error or the end of its stream") \
  X(LINK_LOST_FRAMING, 2, "the framing of a connection broke")                      \
  X(LINK_LOST_SILENCE, 3, "no sample message arrived in time while the stream ran")

enum LinkLostReason : int32_t {
  LINK_LOST_NONE = 0,  // not lost
#define LINK_LOST_ENUM(name, value, text) name = value,
  LINK_LOST_MAP(LINK_LOST_ENUM)
#undef LINK_LOST_ENUM
};

// Name of a lost reason ("LINK_LOST_SILENCE"), or nullptr for any other value.
const char* link_lost_name(int32_t reason);
// One-line description of a lost reason, or nullptr as above.
const char* link_lost_text(int32_t reason);

// A stream is silent when no sample message has arrived for the larger of
// this floor and LINK_SILENCE_INTERVALS times the device's usual interval
// between sample messages (the mean interval of the running stream), in
// milliseconds. It counts only once the stream has delivered its first
// sample message: until then a stream is lost only by a connection that
// ends or breaks its framing.
inline constexpr int LINK_SILENCE_FLOOR_MS = 1000;
inline constexpr int LINK_SILENCE_INTERVALS = 20;

// Stream health, counted over the session's whole life (every stream on it);
// the counts only grow.
struct LinkStreamHealth {
  uint64_t messages;  // sample messages delivered to the sample callback
  uint64_t values;    // values delivered with them
  uint64_t gaps;      // sample messages missing between two sequence numbers
  uint64_t repeats;   // sample messages dropped as repeats of the one before
  uint64_t foreign;   // datagrams dropped while the session was open because an address
                      // no session of this process links to sent them
};

// Where a stream stands when a block of samples is delivered.
struct LinkStreamMark {
  uint64_t stamp;     // value of the latest ST message of this stream; 0 until the first
  uint32_t sequence;  // sequence number of the sample message being delivered
};

// Open report, exactly once per session returned by link_open, on the I/O
// thread: 0 when the link is up, else a negative libuv error code.
// The sessions of one process share local UDP port 1832, each getting the
// datagrams its own device sends. UV_EADDRINUSE means that another program
// holds the port (sample datagrams can reach only one of them); UV_EALREADY
// that a session of this process already links to the same device (its
// datagrams can belong to one session only). The device was then not
// contacted.
typedef int32_t (*link_open_fn)(LinkSession* session, void* user, int32_t status);
// Lost report, at most once per session and only after an open report of 0,
// on the I/O thread, with a LinkLostReason. From then on every request on
// the session returns at once: LINK_ERR_FAILED for one that was waiting,
// LINK_ERR_CLOSED for every later one; link_stream_stop then sends nothing
// but still stops the stream here. The connections stay as they are
// until link_close, which the owner should call soon: a device keeps
// sending its stream until then. The link ignores the return value.
typedef int32_t (*link_lost_fn)(LinkSession* session, void* user, int32_t reason);
// One block of samples, on the I/O thread. values is valid only during the call.
typedef int32_t (*link_sample_fn)(LinkSession* session, void* user, const int32_t* values,
                                  int32_t count, const LinkStreamMark* mark);
// One received block of a file load, on the I/O thread. position counts the
// bytes delivered before this block. A negative result aborts the load.
typedef int32_t (*link_load_fn)(LinkSession* session, void* user, uint32_t position,
                                const uint8_t* bytes, int32_t count);
// Fills buffer (capacity 512) with the next piece of a file to store, on the
// requesting thread; returns the bytes put there, 0 or less when done.
typedef int32_t (*link_store_fn)(LinkSession* session, void* user, uint32_t position,
                                 uint8_t* buffer, int32_t capacity);

// While a callback runs on the I/O thread, a request on its session from
// another thread waits for it to return; so once link_stream_stop or a
// file load has returned, none of its callbacks is running or will run.
// A request made from inside one of the session's own callbacks (the open
// report, the sample callback, the load sink on the I/O thread, or the
// store source, the lost report) is refused with LINK_ERR_BUSY: it would wait for an answer
// that only the thread it blocks can deliver.

// Device ports: requests and answers on the first, receive-only on the second;
// the datagram socket is bound to local port 1832.
inline constexpr uint16_t LINK_COMMAND_PORT = 1832;
inline constexpr uint16_t LINK_SECOND_PORT = 1833;
inline constexpr uint16_t LINK_DATAGRAM_PORT = 1832;

// Time-outs of the waiting requests, in milliseconds.
inline constexpr int LINK_LOAD_TIMEOUT_MS = 2000;
inline constexpr int LINK_STORE_TIMEOUT_MS = 5000;
inline constexpr int LINK_QUERY_TIMEOUT_MS = 5000;

// Starts connecting to host (dotted-decimal IPv4). Returns nullptr, calling
// nothing, when host is not such an address or the session cannot be set up.
LinkSession* link_open(const char* host, link_open_fn open_fn, void* user);
// link_open with a lost report: lost_fn (may be nullptr) gets the same user
// pointer as open_fn.
LinkSession* link_open_watched(const char* host, link_open_fn open_fn, link_lost_fn lost_fn,
                               void* user);
// Tears the session down and frees it; always 0. Must not be called from a
// link callback, nor while another thread is inside a request on it.
int32_t link_close(LinkSession* session);

// Requests run on the caller's thread, one at a time per session. A message
// that cannot be queued (no memory, or the command connection never came
// up) fails the request with LINK_ERR_FAILED; a failed start leaves no
// stream behind, a failed stop still stops the stream here.
int32_t link_stream_start(LinkSession* session, link_sample_fn sample_fn, void* user);
int32_t link_stream_stop(LinkSession* session);
// Takes a file of any size: a caller that keeps it bounded refuses the
// block that would take it past its bound (the load then fails with
// LINK_ERR_FAILED at once, and the session stays usable).
int32_t link_file_load(LinkSession* session, const char* name, link_load_fn sink, void* user);
// With a source: stores the file; without one (nullptr): deletes it.
int32_t link_file_store(LinkSession* session, const char* name, link_store_fn source, void* user);
int32_t link_query(LinkSession* session, const char* text, char* reply, int32_t capacity);

// Any thread, never waits on the network. The LinkLostReason of a lost
// session, LINK_LOST_NONE (0) for one that is not lost, and for nullptr.
int32_t link_lost(LinkSession* session);
// Copies the stream health figures into health; LINK_ERR_CLOSED for a
// nullptr session or health, else LINK_OK. Any thread, also from inside a
// callback of the session.
int32_t link_stream_health(LinkSession* session, LinkStreamHealth* health);
