// The C++ layer of link.hpp: the session handle, the waiting open, and the
// sink and source that turn the file requests' blocks into whole strings.
// Callbacks run on the link's threads and must not throw into it, so every
// allocation here is caught and turned into a result code.
#include "link/link.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace tarvo::link {

// Handed from the I/O thread (or from link_close, for a cancelled open) to
// the thread waiting in open_and_wait.
struct OpenWait {
  std::mutex mutex;
  std::condition_variable reported;
  bool done = false;
  int32_t status = 0;

  static int32_t on_open(LinkSession*, void* user, int32_t status) {
    auto* self = static_cast<OpenWait*>(user);
    std::lock_guard lock(self->mutex);
    self->done = true;
    self->status = status;
    self->reported.notify_all();
    return 0;
  }
  // Passes the lost report on to the caller's callback, if any.
  static int32_t on_lost(LinkSession* session, void* user, int32_t reason) {
    auto* self = static_cast<OpenWait*>(user);
    return self->lost_fn ? self->lost_fn(session, self->lost_user, reason) : 0;
  }

  // Set before the link is opened, read only on its I/O thread.
  link_lost_fn lost_fn = nullptr;
  void* lost_user = nullptr;
};

namespace {

// The load sink: appends every block, in order, to the text.
// What load_file's sink fills: the text, up to its bound.
struct LoadInto {
  Loaded& loaded;
  std::size_t max_bytes;
};

int32_t append_block(LinkSession*, void* user, uint32_t, const uint8_t* bytes, int32_t count) {
  if (count <= 0) return 0;
  auto* into = static_cast<LoadInto*>(user);
  std::string& text = into->loaded.text;
  if (static_cast<std::size_t>(count) > into->max_bytes - text.size()) {
    into->loaded.capped = true;
    return -1;  // past the bound: the load ends with LINK_ERR_FAILED
  }
  try {
    text.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
  } catch (...) {
    return -1;  // no memory: the load ends with LINK_ERR_FAILED
  }
  return 0;
}

// The store source: the text from position on, at most capacity bytes,
// nothing at or past its end.
int32_t next_piece(LinkSession*, void* user, uint32_t position, uint8_t* buffer, int32_t capacity) {
  const std::string_view text = *static_cast<const std::string_view*>(user);
  if (position >= text.size() || capacity <= 0) return 0;
  const std::size_t count = std::min(text.size() - position, static_cast<std::size_t>(capacity));
  std::memcpy(buffer, text.data() + position, count);
  return static_cast<int32_t>(count);
}

}  // namespace

Session::~Session() { close(); }

Session::Session(Session&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      wait_(std::exchange(other.wait_, nullptr)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close();
    session_ = std::exchange(other.session_, nullptr);
    wait_ = std::exchange(other.wait_, nullptr);
  }
  return *this;
}

void Session::close() noexcept {
  if (session_) link_close(std::exchange(session_, nullptr));
  delete std::exchange(wait_, nullptr);
}

Opened open_and_wait(const std::string& host, std::chrono::milliseconds timeout) noexcept {
  return open_and_wait(host, timeout, nullptr, nullptr);
}

Opened open_and_wait(const std::string& host, std::chrono::milliseconds timeout,
                     link_lost_fn lost_fn, void* user) noexcept {
  Opened opened;
  std::unique_ptr<OpenWait> wait(new (std::nothrow) OpenWait);
  if (!wait) return opened;
  wait->lost_fn = lost_fn;
  wait->lost_user = user;
  LinkSession* session =
      link_open_watched(host.c_str(), &OpenWait::on_open, &OpenWait::on_lost, wait.get());
  if (!session) return opened;
  {
    std::unique_lock lock(wait->mutex);
    opened.reported = wait->reported.wait_for(lock, timeout, [&] { return wait->done; });
    if (opened.reported) opened.status = wait->status;
  }
  opened.session.session_ = session;
  opened.session.wait_ = wait.release();
  return opened;
}

Loaded load_file(LinkSession* session, const char* name, std::size_t max_bytes) noexcept {
  Loaded loaded;
  LoadInto into{loaded, max_bytes};
  // Once the request has returned, the sink is not called again, also
  // after a time-out: the text is the caller's from here.
  loaded.result = link_file_load(session, name, &append_block, &into);
  return loaded;
}

int32_t store_file(LinkSession* session, const char* name, std::string_view text) noexcept {
  if (text.size() > std::numeric_limits<uint32_t>::max()) return LINK_ERR_FAILED;
  return link_file_store(session, name, &next_piece, &text);
}

int32_t delete_file(LinkSession* session, const char* name) noexcept {
  return link_file_store(session, name, nullptr, nullptr);
}

Reply query(LinkSession* session, const char* text, int32_t capacity) noexcept {
  Reply reply;
  char* buffer = nullptr;
  if (capacity > 0) {
    try {
      reply.text.assign(static_cast<std::size_t>(capacity), '\0');
    } catch (...) {
      return reply;  // LINK_ERR_FAILED: no memory for the reply
    }
    buffer = reply.text.data();
  }
  reply.result = link_query(session, text, buffer, capacity);
  if (reply.result == LINK_OK) {
    reply.text.resize(buffer ? std::strlen(buffer) : 0);
  } else {
    reply.text.clear();
  }
  return reply;
}

}  // namespace tarvo::link
