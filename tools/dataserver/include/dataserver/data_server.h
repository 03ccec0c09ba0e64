// The recording data server: listens on the dispatch socket, serves many
// clients at once from one thread (a poll loop), keeps one channel table per
// client and records each client's channels to an HDF5 file per attach. What
// a client can make it hold (connections, buffered bytes, channels, files) is
// bounded, and a client past a bound loses its connection, not the others.
// Runs in the program tarvo-dataserver and, in-process, in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/presence.h"

struct DispatchFrame;
struct DispatchValue;
struct ChannelInfo;
class RecordingWriter;

struct DataServerOptions {
  // The socket to listen on; empty: the class identifier's socket in the
  // runtime directory, as the control finds it.
  std::string socketPath;
  // The presence marker created at start and removed at stop: the user's.
  std::string markerName = DataServerMarkerName();
  // Where the recordings go, one file per attach. Must be a directory the
  // server can write to, or start() fails.
  std::string recordingDir = ".";
  // The line per second and the messages; nullptr keeps the server quiet.
  FILE* log = stderr;
  // Whether the line per second (clients, channels, values) goes to log.
  bool secondLine = true;
  // Longest a client may take to finish a frame it has begun, in ms. A
  // client that stalls inside a frame holds its buffer; past this it is cut.
  int frameTimeoutMs = 10000;
  // Most connections at once; start() lowers it to what the open-file limit
  // leaves room for (a socket and a recording per client). A connection
  // beyond it takes the place of the longest idle one that has no channels,
  // or is closed at once.
  uint32_t maxClients = 64;
  // Most bytes the input buffers of all connections may hold together. A
  // connection whose frame would take more is closed. Each buffer grows only
  // as its frame's bytes arrive, up to one whole frame.
  size_t maxBufferedBytes = size_t{256} << 20;
  // Most channels allocated by all clients together.
  uint32_t maxChannels = 4096;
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
};

class DataServer {
 public:
  explicit DataServer(DataServerOptions options);
  // Stops as stop() and cleans up what start() made.
  ~DataServer();
  DataServer(const DataServer&) = delete;
  DataServer& operator=(const DataServer&) = delete;

  // Checks the recording directory, takes the socket's lock, binds the
  // socket (mode 0600) and creates the marker. 0 on success; otherwise
  // negative, with the reason in error(). Refuses to start while another
  // server holds the lock: only the holder of the lock owns the socket and
  // removes it.
  int32_t start();
  const std::string& error() const { return error_; }
  const std::string& socket_path() const { return socketPath_; }

  // Serves until stop(); then closes every client (ending its recording),
  // removes the marker and the socket and prints the summary.
  void run();
  // Asks run() to end. Safe from any thread and from a signal handler.
  void stop();

  DataServerStats stats() const;
  // The recordings begun so far, in order.
  std::vector<std::string> files() const;

  struct Client;

 private:
  void loop();
  void accept_clients();
  // Closes one waiting connection when no descriptor is left to accept it.
  void shed_connection();
  // Makes room in a client's input buffer for what comes next; false when
  // the connection must go (with the reason in *why).
  bool make_room(Client& client, const char** why);
  void release_buffer(Client& client);
  // Whether a client may begin another recording now (and counts it).
  bool may_begin_recording(Client& client);
  void count_refusal();
  // Reads what a client sent and answers its whole frames; false to drop it.
  bool serve(Client& client, const char** why);
  // Answers the whole frames in a client's buffer; false to drop it.
  bool process(Client& client);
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
  int32_t on_SetChannelDevice(Client& c, int32_t channel, std::string_view device);
  int32_t on_SetChannelState(Client& c, int32_t channel, int32_t state);
  int32_t on_SetChannelId(Client& c, int32_t channel, std::string_view key);
  // The channel's description if it is allocated, else nullptr.
  ChannelInfo* channel_info(Client& c, int32_t channel);
  // A channel's description changed: what came before goes under the old one.
  void describe(Client& c, int32_t channel);
  bool send_pending(Client& client);
  void drop(size_t index, const char* why);
  void tick();
  void publish_channels();
  // Gives a channel's values received so far to the writer thread.
  void hand_over(Client& client, int32_t channel);
  // Hands over what is pending, closes the recording and frees the table.
  void end_recording(Client& client);
  // Says once per recording why it failed.
  void report_failure(Client& client);
  void cleanup();
  void message(const char* format, ...) __attribute__((format(printf, 2, 3)));

  DataServerOptions options_;
  std::string socketPath_;
  std::string error_;
  int listenFd_ = -1;
  int lockFd_ = -1;     // flock held for as long as this server owns the socket
  int reserveFd_ = -1;  // given up to accept, and refuse, a client at the fd limit
  uint32_t maxClients_ = 0;
  size_t bufferedBytes_ = 0;
  size_t pendingBytes_ = 0;  // values received, not yet handed to the writer
  std::chrono::steady_clock::time_point acceptPausedUntil_{};
  std::chrono::steady_clock::time_point lastAcceptReport_{};
  uint64_t acceptFailures_ = 0;  // since the last report
  double recordingTokens_ = 0;   // recordings that may begin now, all clients
  std::chrono::steady_clock::time_point tokensAt_{};
  int wakeRead_ = -1;
  std::atomic<int> wakeWrite_{-1};
  bool markerMade_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Client>> clients_;
  std::unique_ptr<RecordingWriter> writer_;
  uint64_t nextClientId_ = 1;
  uint64_t valuesThisSecond_ = 0;

  mutable std::mutex statsLock_;
  DataServerStats stats_;
  std::vector<std::string> files_;
};
