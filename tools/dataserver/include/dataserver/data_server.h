// The recording data server: listens on the dispatch socket and serves each
// client on a thread of its own, which reads every call the client has sent
// ahead, answers them all with one send, and keeps the client's channel
// table. Each attach is recorded to an HDF5 file (while recording is on:
// set_recording() stops and starts it for all); one writer thread runs
// every HDF5 call, and each recording may keep only so much waiting for it,
// so a slow disk costs refused values, never a stalled connection. What a
// client can make it hold (connections, buffered bytes, values waiting for
// the disk, channels, files) is bounded, and a client past a bound is
// refused or loses its connection, not the others.
// Runs in the program tarvo-dataserver and, in-process, in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/presence.h"
#include "runtime/mutex.h"

namespace tarvo::monitor {
class MonitorHub;
class ClientMonitor;
}  // namespace tarvo::monitor

struct DispatchFrame;
struct DispatchValue;
struct ChannelInfo;
class RecordingWriter;
class WriterThread;

struct DataServerOptions {
  // The socket to listen on; empty: the class identifier's socket in the
  // runtime directory, as the control finds it.
  std::string socketPath;
  // Where the recordings go, one file per attach. Must be a directory the
  // server can write to, or start() fails.
  std::string recordingDir = ".";
  // The line per second and the messages; nullptr keeps the server quiet.
  FILE* log = stderr;
  // Whether the line per second (clients, channels, values) goes to log.
  bool secondLine = true;
  // Longest a client may take to finish a frame it has begun, in ms. A
  // client that stalls inside a frame holds its buffer and its place; past
  // this it is cut.
  int frameTimeoutMs = 3000;
  // Most connections at once; start() lowers it to what the open-file limit
  // leaves room for (a socket and a recording per client). A connection
  // beyond it takes the place of the longest idle one that has no channels,
  // else of the one without channels that has gone longest without
  // completing a call, or is closed at once. An eighth of the places is
  // kept for connections that hold channels or completed a call in the last
  // 5 s: the others never hold more than the rest together.
  uint32_t maxClients = 64;
  // Most bytes the input buffers of all connections may hold together. A
  // connection whose frame would take more is closed. Each buffer grows only
  // as its frame's bytes arrive, up to one whole frame.
  size_t maxBufferedBytes = size_t{256} << 20;
  // Most channels allocated by all clients together.
  uint32_t maxChannels = 4096;
  // Most bytes of values one recording may hold that its disk has not taken
  // yet (received and queued for its writer), and all recordings together.
  // A PutData past either is refused with -5 and its values are counted as
  // refused; values are taken again once the recording's backlog is down to
  // half of its bound. 32 MiB is about 0.37 s of a device at its top rate.
  size_t maxQueuedBytesPerRecording = size_t{32} << 20;
  size_t maxQueuedBytes = size_t{512} << 20;
  // Whether the clients' attaches are recorded from the start; set_recording()
  // changes it while the server runs.
  bool record = true;
  // When the recording directory's disk has fewer bytes free than this, the
  // server stops recording (each file closed whole) until set_recording()
  // starts it again. 0 leaves the disk to fill up to the recording's own
  // last reserve.
  uint64_t minFreeBytes = 0;
  // Sees every attach's channel table and values, on the clients' threads;
  // nullptr costs the receive path nothing.
  std::shared_ptr<tarvo::monitor::MonitorHub> monitor;
};

// A recording under way, as the server last looked at it (once a second).
struct RecordingStatus {
  unsigned long long client = 0;
  std::string path;
  uint64_t bytes = 0;    // the file's size
  double seconds = 0;    // since it began
};

// The recording directory's disk, as the server last looked at it.
struct DiskStatus {
  uint64_t freeBytes = 0;   // available to the server
  uint64_t totalBytes = 0;  // 0: not looked at yet, or unknown
};

struct DataServerStats {
  uint32_t clients = 0;        // connected now
  uint64_t clientsServed = 0;  // connected since start
  uint32_t channels = 0;       // allocated now, all clients together
  uint64_t values = 0;         // PutData values received since start
  uint64_t calls = 0;          // calls answered since start
  uint64_t badFrames = 0;      // connections closed for a bad frame
  uint64_t files = 0;          // recordings begun
  uint64_t refused = 0;        // connections refused or closed for a limit
  size_t bufferedBytes = 0;    // held by the input buffers of all connections now
  size_t queuedBytes = 0;      // values waiting for the disk now, all recordings
  uint64_t refusedValues = 0;  // PutData values refused and not recorded since start
  uint64_t unrecordedValues = 0;  // PutData values taken while recording was stopped
};

class DataServer {
 public:
  explicit DataServer(DataServerOptions options);
  // Stops as stop() and cleans up what start() made.
  ~DataServer();
  DataServer(const DataServer&) = delete;
  DataServer& operator=(const DataServer&) = delete;

  // Checks the recording directory, takes the socket's lock (which tells
  // clients that the server runs) and binds the socket (mode 0600). 0 on
  // success; otherwise
  // negative, with the reason in error(). Refuses to start while another
  // server holds the lock: only the holder of the lock owns the socket and
  // removes it.
  int32_t start();
  const std::string& error() const { return error_; }
  const std::string& socket_path() const { return socketPath_; }

  // Serves until stop(); then closes every client (ending its recording),
  // removes the socket, lets the lock go and prints the summary.
  void run();
  // Asks run() to end. Safe from any thread and from a signal handler.
  void stop();

  DataServerStats stats() const;
  // The recordings begun so far, in order.
  std::vector<std::string> files() const;

  // Starts or stops recording for every attached client, from any thread;
  // returns at once. Each client's thread follows before it takes its next
  // call (at the latest a second later when it is idle): a stop closes its
  // file whole, and values taken while stopped are counted, not recorded; a
  // start begins a new file with the channels as described.
  void set_recording(bool on);
  bool recording() const { return record_.load(); }
  // What is recorded now, and the recording disk.
  std::vector<RecordingStatus> recordings() const;
  DiskStatus disk() const;

  struct Client;

 private:
  void loop();
  void accept_clients();
  // Closes one waiting connection when no descriptor is left to accept it.
  void shed_connection();
  // Joins the threads of clients that have left.
  void reap();
  // The thread of one connection, until it ends; then cleans it up.
  void serve_client(Client& client);
  // Reads what a client sent and answers its whole frames; false to drop it.
  bool serve(Client& client, const char** why);
  // Makes room in a client's input buffer for what comes next; false when
  // the connection must go (with the reason in *why).
  bool make_room(Client& client, const char** why);
  void release_buffer(Client& client);
  // Answers the whole frames in a client's buffer; false to drop it.
  bool process(Client& client);
  bool send_pending(Client& client);
  // Whether a client may begin another recording now (and counts it).
  bool may_begin_recording(Client& client) TARVO_REQUIRES(lock_);
  void count_refusal();
  void publish_channels() TARVO_REQUIRES(lock_);

  // Answers one call through its handler, chosen and typed by the call table.
  void answer(Client& client, const DispatchFrame& frame);
  // One handler per call, with the call's arguments as the table types them.
  int32_t on_PutData(Client& c, int32_t channel, double time, int32_t count,
                     const DispatchValue& values);
  int32_t on_ReleaseChannels(Client& c);
  int32_t on_AllocateChannels(Client& c, int32_t count);
  int32_t on_SetChannelParams(Client& c, int32_t channel, std::string_view name,
                              std::string_view unit, float samplingFrequency, float level,
                              float resolution, float constant);
  int32_t on_CheckServer(Client& c);
  double on_GetServerTime(Client& c);
  int32_t on_GetCapabilities(Client& c);
  int32_t on_SetChannelDevice(Client& c, int32_t channel, std::string_view device);
  int32_t on_SetChannelState(Client& c, int32_t channel, int32_t state);
  int32_t on_SetChannelId(Client& c, int32_t channel, std::string_view key);
  // The channel's description if it is allocated, else nullptr.
  ChannelInfo* channel_info(Client& c, int32_t channel);
  // A channel's description changed: what came before goes under the old one.
  void describe(Client& c, int32_t channel);
  // The Set calls' common course: change the allocated channel's
  // description, handing what came before over under the old one.
  int32_t redescribe(Client& c, int32_t channel, const std::function<void(ChannelInfo&)>& change);
  // Whether PutData may queue bytes more for the client's recording now;
  // says once per recording when it may not.
  bool may_queue(Client& c, size_t bytes);

  // Gives a channel's values received so far to the recording's writer.
  void hand_over(Client& client, int32_t channel);
  // Hands over what is pending, lets the recording's writer finish on its
  // own and frees the table, keeping reserved channels counted for the
  // client (those of an attach under way).
  void end_recording(Client& client, size_t reserved = 0);
  // Says once per recording why it failed.
  void report_failure(Client& client);
  // Begins the client's recording of the attach under way, or ends it,
  // as set_recording() last asked.
  void follow_recording(Client& client);
  // Opens a new recording for the client; false (said) when it cannot.
  bool open_recording(Client& client);
  // Hands over what is pending and closes the recording, keeping the table.
  void close_recording(Client& client);
  // Looks at the recordings and the disk; stops recording when it is full.
  void look_at_disk();
  void tick();
  void cleanup();
  void message(const char* format, ...) __attribute__((format(printf, 2, 3)));

  DataServerOptions options_;
  std::string socketPath_;
  std::string error_;
  int listenFd_ = -1;
  int lockFd_ = -1;     // flock held for as long as this server owns the socket
  int reserveFd_ = -1;  // given up to accept, and refuse, a client at the fd limit
  // Readable for good once stop() has been called: every thread polls it.
  int stopFd_ = -1;
  std::atomic<bool> stopping_{false};
  uint32_t maxClients_ = 0;
  std::chrono::steady_clock::time_point acceptPausedUntil_{};
  std::chrono::steady_clock::time_point lastAcceptReport_{};
  uint64_t acceptFailures_ = 0;  // since the last report
  uint64_t nextClientId_ = 1;

  // Bytes held by the input buffers of all clients.
  std::atomic<size_t> bufferedBytes_{0};
  // Runs every HDF5 call: made by start(), ended by cleanup().
  std::unique_ptr<WriterThread> writerThread_;
  // Counted by every client's thread; stats() reads them.
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> values_{0};
  std::atomic<uint64_t> refusedValues_{0};
  std::atomic<uint64_t> badFrames_{0};
  std::atomic<uint64_t> valuesThisSecond_{0};
  std::atomic<uint64_t> refusedThisSecond_{0};
  std::atomic<uint64_t> unrecordedValues_{0};
  // Whether to record, and how often that was changed: a client's thread
  // follows when its own count differs.
  std::atomic<bool> record_{true};
  std::atomic<uint64_t> recordChanges_{0};

  // The connections, their channel tables' sizes and the recordings begun:
  // what one client's call or the acceptor weighs against the others.
  mutable tarvo::rt::Mutex lock_;
  std::vector<std::unique_ptr<Client>> clients_ TARVO_GUARDED_BY(lock_);
  // Writers of recordings that have ended, finishing their queues.
  std::vector<std::unique_ptr<RecordingWriter>> retiring_ TARVO_GUARDED_BY(lock_);
  double recordingTokens_ TARVO_GUARDED_BY(lock_) = 0;  // recordings that may begin now
  std::chrono::steady_clock::time_point tokensAt_ TARVO_GUARDED_BY(lock_){};
  DataServerStats stats_ TARVO_GUARDED_BY(lock_);
  std::vector<std::string> files_ TARVO_GUARDED_BY(lock_);
  std::vector<RecordingStatus> recordingStatus_ TARVO_GUARDED_BY(lock_);
  DiskStatus disk_ TARVO_GUARDED_BY(lock_);
};
