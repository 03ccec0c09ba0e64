// The recording data server: listens on the dispatch socket, serves any
// number of clients at once from one thread (a poll loop), keeps one channel
// table per client and records each client's channels to an HDF5 file per
// attach. Runs in the program tarvo-dataserver and, in-process, in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct DispatchFrame;
class RecordingWriter;

struct DataServerOptions {
  // The socket to listen on; empty: the class identifier's socket in the
  // runtime directory, as the control finds it.
  std::string socketPath;
  // The presence marker created at start and removed at stop.
  std::string markerName = "/MySharedData";
  // Where the recordings go, one file per attach.
  std::string recordingDir = ".";
  // The line per second and the messages; nullptr keeps the server quiet.
  FILE* log = stderr;
  // Whether the line per second (clients, channels, values) goes to log.
  bool secondLine = true;
  // Longest a client may take to finish a frame it has begun, in ms. A
  // client that stalls inside a frame holds its buffer; past this it is cut.
  int frameTimeoutMs = 10000;
};

struct DataServerStats {
  uint32_t clients = 0;        // connected now
  uint64_t clientsServed = 0;  // connected since start
  uint32_t channels = 0;       // allocated now, all clients together
  uint64_t values = 0;         // PutData values received since start
  uint64_t calls = 0;          // calls answered since start
  uint64_t badFrames = 0;      // connections closed for a bad frame
  uint64_t files = 0;          // recordings begun
};

class DataServer {
 public:
  explicit DataServer(DataServerOptions options);
  // Stops as stop() and cleans up what start() made.
  ~DataServer();
  DataServer(const DataServer&) = delete;
  DataServer& operator=(const DataServer&) = delete;

  // Binds the socket and creates the marker. 0 on success; otherwise
  // negative, with the reason in error(). Refuses to start when another
  // server already answers at the socket.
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
  // Reads what a client sent and answers its whole frames; false to drop it.
  bool serve(Client& client);
  // Answers the whole frames in a client's buffer; false to drop it.
  bool process(Client& client);
  void answer(Client& client, const DispatchFrame& frame);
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
