// The device link for C++ callers: a session handle that closes the link
// when it goes, an open that waits for its report, and the file and text
// requests with whole strings instead of callbacks. Everything here runs
// over the functions of link/link.h, reports by their result codes and
// never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/link.h"

namespace tarvo::link {

// Reply capacity of query when the caller names none, in bytes with the
// terminating zero: a received message holds at most 4096 bytes, so no
// reply text is longer.
inline constexpr int32_t kReplyCapacity = 4096;

struct OpenWait;  // the report of open_and_wait, in link.cpp

struct Opened;

// Sole owner of one LinkSession; closes it on destruction. Move-only.
// The rules of link_close hold for the destructor and close(): not from a
// link callback, nor while another thread is inside a request on it.
class Session {
 public:
  Session() noexcept = default;
  // Takes over a session that link_open returned; nullptr makes it empty.
  explicit Session(LinkSession* session) noexcept : session_(session) {}
  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // link_open without waiting: open_fn gets the report on the I/O thread.
  // Empty when link_open refused.
  static Session open(const std::string& host, link_open_fn open_fn, void* user) noexcept {
    return Session(link_open(host.c_str(), open_fn, user));
  }
  // The same with a lost report: lost_fn (may be nullptr) gets the report
  // on the I/O thread, with the same user pointer (link_open_watched).
  static Session open(const std::string& host, link_open_fn open_fn, link_lost_fn lost_fn,
                      void* user) noexcept {
    return Session(link_open_watched(host.c_str(), open_fn, lost_fn, user));
  }

  LinkSession* get() const noexcept { return session_; }
  explicit operator bool() const noexcept { return session_ != nullptr; }
  // Closes the link now; the handle is empty afterwards.
  void close() noexcept;

 private:
  friend Opened open_and_wait(const std::string& host, std::chrono::milliseconds timeout,
                              link_lost_fn lost_fn, void* user) noexcept;
  // The same with a lost report (link_open_watched): lost_fn (may be
  // nullptr) gets user and the reason on the I/O thread.
  Opened open_and_wait(const std::string& host, std::chrono::milliseconds timeout,
                       link_lost_fn lost_fn, void* user) noexcept;

  LinkSession* session_ = nullptr;
  // Owned: the report of open_and_wait. link_close may still deliver a
  // late or cancelled report into it, so it is freed only after the close.
  OpenWait* wait_ = nullptr;
};

// What open_and_wait found.
struct Opened {
  Session session;  // empty when link_open refused (no dotted-decimal IPv4 address, no resources)
  bool reported = false;  // the open report came within the time-out
  int32_t status = 0;     // the report's status: 0 link up, else a negative libuv error code
  bool up() const noexcept { return session && reported && status == 0; }
};

// Opens a link to host and blocks until its open report or the time-out.
// A session whose report did not come in time is still returned; closing
// it cancels the open.
Opened open_and_wait(const std::string& host, std::chrono::milliseconds timeout) noexcept;
// The same with a lost report (link_open_watched): lost_fn (may be
// nullptr) gets user and the reason on the I/O thread.
Opened open_and_wait(const std::string& host, std::chrono::milliseconds timeout,
                     link_lost_fn lost_fn, void* user) noexcept;

// Most bytes of a file that is held as settings (conf.xml, read by the
// window, the settings reader and Device): a device's is a few KB, and one
// that went on sending blocks would otherwise fill memory until the
// time-out.
inline constexpr std::size_t kSettingsLoadLimit = std::size_t{1} << 20;
// load_file without a bound of its own.
inline constexpr std::size_t kNoLoadLimit = SIZE_MAX;

// A file read from the device.
struct Loaded {
  int32_t result = LINK_ERR_FAILED;  // the link's code, or the device's own transfer result
  std::string text;  // the bytes that arrived, in order: the whole file only when result is LINK_OK
  // The file went past the bound asked for: result is LINK_ERR_FAILED, and
  // text holds what came before the block that would have crossed it.
  bool capped = false;
};

// Reads the file name (8-bit text), at most max_bytes of it. Only LINK_OK
// means the whole file came: a transfer that broke off (time-out, NO, the
// bound, a device's own result) keeps its code, and text holds only what
// arrived before. No memory for the text fails the load with
// LINK_ERR_FAILED. The load ends at once, with the session usable, when the
// file would grow past max_bytes.
Loaded load_file(LinkSession* session, const char* name,
                 std::size_t max_bytes = kNoLoadLimit) noexcept;
// Stores text as the file name; the link's code or the device's result.
// A text of 4 GiB or more fails with LINK_ERR_FAILED, nothing sent: the
// link counts positions in 32 bits.
int32_t store_file(LinkSession* session, const char* name, std::string_view text) noexcept;
// Deletes the file name on the device; the link's code or the device's result.
int32_t delete_file(LinkSession* session, const char* name) noexcept;

// The device's answer to a text command.
struct Reply {
  int32_t result = LINK_ERR_FAILED;  // the link's code
  std::string text;                  // cut to capacity - 1 bytes; empty unless result is LINK_OK
};

// Sends a text command and waits for the answer; capacity counts the
// terminating zero, as with link_query.
Reply query(LinkSession* session, const char* text, int32_t capacity = kReplyCapacity) noexcept;

}  // namespace tarvo::link
