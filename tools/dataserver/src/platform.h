// What the data server needs from the operating system: one call per
// concern (the socket's lock, the listening socket and its connections,
// waiting on descriptors, the stop signal, threads, files and the disk),
// implemented per platform. Errors come back as the system's error numbers,
// for the caller to phrase.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tarvo::dataserver::platform {

// An exclusive lock on the file at path (made 0600 when missing, never
// through a symbolic link), asked for again for patienceMs while another
// holder has it. The lock's descriptor, held for as long as it stays open;
// or -1 with *err the reason (EWOULDBLOCK: someone else holds it).
int take_lock(const std::string& path, int patienceMs, int* err);

enum class FileKind { None, Socket, Other };
// What is at path, not following a symbolic link.
FileKind file_kind(const std::string& path);
void remove_file(const std::string& path);

// The longest path a local socket may have, in bytes.
size_t max_socket_path();
// A non-blocking stream socket listening at path, mode 0600 before it
// listens (whatever the umask), with a queue of backlog connections; or -1
// with *err the reason. A socket made and not listening is removed again.
int listen_at(const std::string& path, int backlog, int* err);
// A waiting connection, non-blocking; -1 with *err the reason (EAGAIN:
// none waits).
int accept_connection(int listenFd, int* err);
// Accepts one waiting connection and closes it at once, with the reserve
// descriptor (*reserve, reopened after) given up for the moment; true when
// one was turned away.
bool turn_away(int listenFd, int* reserve);
// A descriptor kept in reserve, for turn_away.
int open_reserve();
void close_fd(int fd);
// Ends both ways of a connection; its own thread then sees the end.
void cut(int fd);
// Bytes sent or received, or minus the error (interrupted calls are asked
// again; a send to a peer that has gone fails with -EPIPE, no signal).
long send_bytes(int fd, const void* data, size_t size);
long receive_bytes(int fd, void* data, size_t size);

// The open-file limit of the process; none when it is unlimited or unknown.
std::optional<uint64_t> open_file_limit();

// One descriptor to wait on, and what it turned out to be.
struct Watch {
  int fd = -1;
  bool input = false;     // wait for input
  bool output = false;    // wait for room to send
  bool readable = false;  // input waits
  bool writable = false;  // room to send
  bool hungUp = false;    // the peer has gone or the descriptor failed
};
// Waits up to timeoutMs (0: only looks) for any of watches; the number
// ready, 0 on a timeout or an interruption, or minus the error.
int wait_for(std::span<Watch> watches, int timeoutMs);

// Raised once, for good: its descriptor stays readable, so every thread
// that waits on it sees it.
class StopSignal {
 public:
  StopSignal() = default;
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  // Makes the descriptor (once); 0 or minus the error.
  int open();
  // Safe from any thread and from a signal handler.
  void raise();
  bool raised() const { return raised_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

// A plain thread: ending it runs no virtual destructor, which a checking
// build verifies through a pipe, impossible at the open-file limit that
// the server must stay up at.
class PlainThread {
 public:
  PlainThread();
  ~PlainThread();  // joins
  PlainThread(const PlainThread&) = delete;
  PlainThread& operator=(const PlainThread&) = delete;
  // Runs body(arg) on a new thread; 0 or the error.
  int start(void (*body)(void*), void* arg);
  void join();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// The directory exists and files can be made in it: one is made there and
// removed again. Otherwise *error says why.
bool writable_directory(const std::string& dir, std::string* error);
// The size of the file at path in bytes; 0 when it cannot be told.
uint64_t file_size(const std::string& path);
// The disk that holds dir: bytes available to this process and in all;
// both 0 when it cannot be told.
struct DiskSpace {
  uint64_t freeBytes = 0;
  uint64_t totalBytes = 0;
};
DiskSpace disk_space(const std::string& dir);

}  // namespace tarvo::dataserver::platform
