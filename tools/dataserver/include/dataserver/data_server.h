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

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bridge/presence.h"
#include "runtime/mutex.h"

namespace tarvo::monitor {
class MonitorHub;
class ClientMonitor;
}  // namespace tarvo::monitor

namespace tarvo::recording {
class RecordingWriter;
class WriterThread;
}  // namespace tarvo::recording

namespace tarvo::dataserver {

struct Shared;
class Listener;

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
  // Values waiting for the disk (received and queued for the writer). Each
  // recording may hold backlogSeconds of its stream, as its channels'
  // sampling frequencies give it, and at least minQueuedBytesPerRecording;
  // all recordings together maxQueuedBytes. Acceptance is decided per block
  // (the PutData calls of one time, channels ascending, no other call
  // between) at its first call: a block is begun only when all of it fits
  // within these, else its first call is refused with -5 and the rest of
  // the block goes with it; once a recording refused, blocks are taken again
  // only once its backlog is down to half. The rest of a block begun is
  // always taken, past the bounds if need be, up to an eighth above
  // maxQueuedBytes, so that a device's channels stay of one length. At the
  // top rate (56 channels of 400 kHz, 90 MB/s) two seconds are 180 MB.
  double backlogSeconds = 2;
  size_t minQueuedBytesPerRecording = size_t{32} << 20;
  size_t maxQueuedBytes = size_t{1} << 30;
  // Whether the clients' attaches are recorded from the start; set_recording()
  // changes it while the server runs.
  bool record = true;
  // When the recording directory's disk has fewer bytes free than this, the
  // server stops recording (each file closed whole) until set_recording()
  // starts it again. 0 leaves the disk to fill up to the recording's own
  // last reserve.
  uint64_t minFreeBytes = 0;
  // Whether the recordings' values are compressed (deflate, level 1):
  // smaller files for more of the writer thread's time.
  bool compress = false;
  // The sensor table (sensors/sensors.h) whose sensors each channel is
  // recorded with, read when the channel is described or its recording
  // begins, and again only once the file has changed; "": no sensors.
  std::string sensorsPath;
  // Sees every attach's channel table and values, on the clients' threads;
  // nullptr costs the receive path nothing.
  std::shared_ptr<tarvo::monitor::MonitorHub> monitor;
};

// A recording under way, as the server last looked at it (once a second).
struct RecordingStatus {
  unsigned long long client = 0;
  std::string path;
  uint64_t bytes = 0;  // the file's size
  double seconds = 0;  // since it began
};

// The recording directory's disk, as the server last looked at it.
struct DiskStatus {
  uint64_t freeBytes = 0;   // available to the server
  uint64_t totalBytes = 0;  // 0: not looked at yet, or unknown
};

// What a server run beside its window keeps free on the disk that holds
// dir (for DataServerOptions::minFreeBytes), in bytes: 2 % of the disk, at
// most 1 GiB, some seconds of a device at its top rate; 0 when the disk
// cannot be told.
uint64_t DataServerDiskReserve(const std::string& dir);

struct DataServerStats {
  uint32_t clients = 0;           // connected now
  uint64_t clientsServed = 0;     // connected since start
  uint32_t channels = 0;          // allocated now, all clients together
  uint64_t values = 0;            // PutData values received since start
  uint64_t calls = 0;             // calls answered since start
  uint64_t badFrames = 0;         // connections closed for a bad frame
  uint64_t files = 0;             // recordings begun
  uint64_t refused = 0;           // connections refused or closed for a limit
  size_t bufferedBytes = 0;       // held by the input buffers of all connections now
  size_t queuedBytes = 0;         // values waiting for the disk now, all recordings
  uint64_t refusedValues = 0;     // PutData values refused and not recorded since start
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
  // The sensor table's file, as the options gave it.
  const std::string& sensors_path() const { return options_.sensorsPath; }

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
  bool recording() const;
  // What is recorded now, and the recording disk.
  std::vector<RecordingStatus> recordings() const;
  DiskStatus disk() const;

  struct Client;

 private:
  void loop();
  void accept_clients();
  // Makes room for a newcomer, closing a connection that has not earned its
  // place, or refuses it (closing fd); whether it may come in.
  bool admit(int fd);
  void start_client(int fd);
  // Joins the threads of clients that have left and forgets the writers
  // of recordings that have finished.
  void reap();
  // The thread of one connection, until it ends; then cleans it up.
  void serve_client(Client& client);
  // All clients' channels, as stats() tells them.
  void publish_channels() TARVO_REQUIRES(lock_);
  // Looks at the recordings and the disk; stops recording when it is full.
  void look_at_disk();
  void tick();
  void cleanup();

  DataServerOptions options_;
  // The log, the counters, the recording switch and the stop signal, which
  // every part of the server shares.
  std::unique_ptr<tarvo::dataserver::Shared> shared_;
  std::unique_ptr<tarvo::dataserver::Listener> listener_;
  std::string socketPath_;
  std::string error_;
  uint32_t maxClients_ = 0;
  uint64_t nextClientId_ = 1;
  // Runs every HDF5 call: made by start(), ended by cleanup().
  std::unique_ptr<recording::WriterThread> writerThread_;

  // The connections, their channel tables' sizes and the recordings begun:
  // what one client's call or the acceptor weighs against the others.
  mutable tarvo::rt::Mutex lock_;
  std::vector<std::unique_ptr<Client>> clients_ TARVO_GUARDED_BY(lock_);
  // Writers of recordings that have ended, finishing their queues.
  std::vector<std::unique_ptr<recording::RecordingWriter>> retiring_ TARVO_GUARDED_BY(lock_);
  double recordingTokens_ TARVO_GUARDED_BY(lock_) = 0;  // recordings that may begin now
  std::chrono::steady_clock::time_point tokensAt_ TARVO_GUARDED_BY(lock_){};
  DataServerStats stats_ TARVO_GUARDED_BY(lock_);
  std::vector<std::string> files_ TARVO_GUARDED_BY(lock_);
  std::vector<RecordingStatus> recordingStatus_ TARVO_GUARDED_BY(lock_);
  DiskStatus disk_ TARVO_GUARDED_BY(lock_);
};

}  // namespace tarvo::dataserver
