// What the bridge needs from the operating system besides the dispatch
// socket's own reads and writes: a cancel event, the wait on a descriptor
// that such an event can cut short, and the test of a lock file. One call
// per concern, implemented per platform.
#pragma once

#include <string>

namespace tarvo::bridge::platform {

// A cancel event: a descriptor that one thread makes readable, once and for
// good, to end another thread's waits on it. Returns the descriptor, or a
// negative error (-errno).
int open_cancel_event();
// Makes the event readable; it stays so.
void signal_cancel_event(int event);
void close_cancel_event(int event);

enum class WaitFor { Read, Write };
enum class WaitResult { Ready, Cancelled, TimedOut, Interrupted, Failed };
// One wait of at most timeoutMs (0: a look) until fd is ready for what
// (errors and hang-ups count as ready: they show in the next read or
// write) or cancelEvent, when not -1, is readable, which comes first. fd
// -1 waits on the event alone. Interrupted by a signal: the caller waits
// again with what is left of its time.
WaitResult wait_ready(int fd, WaitFor what, int cancelEvent, int timeoutMs);

// True while another process holds an exclusive lock on the file at path.
// Looked at without blocking, creating or following anything: a path that
// is missing, not a plain file of this user's, or a FIFO counts as no lock.
bool exclusive_lock_held(const std::string& path);

}  // namespace tarvo::bridge::platform
