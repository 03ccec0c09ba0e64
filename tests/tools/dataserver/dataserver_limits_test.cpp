// What a client can make the data server hold: memory for frames,
// connections and descriptors, channels, recordings. Past each bound the
// offending connection is refused or closed and everybody else is served.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "server_fixture.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::DATASERVER_ERR_CHANNEL;
using tarvo::bridge::DATASERVER_ERR_RANGE;
using tarvo::bridge::DATASERVER_ERR_RECORDING;
using tarvo::bridge::DataServerRunning;
using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchWriter;
using tarvo::bridge::kDispatchPutData;
using tarvo::bridge::kMaxFrameBody;
using tarvo::dataserver::DataServer;
using tarvo::dataserver::DataServerOptions;

namespace {

// True once the peer has closed fd (a read gives end of file or an error).
bool closed_by_peer(int fd, int ms = 10000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char b[256];
  return ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
}

// The 16 bytes that begin a call frame of the given body length.
std::vector<uint8_t> header(uint32_t body, uint16_t values) {
  std::vector<uint8_t> b(16, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(body >> (8 * i));
  b[4] = 1;  // call
  b[5] = 1;  // version
  b[6] = static_cast<uint8_t>(values);
  b[8] = kDispatchPutData;
  b[12] = 1;  // sequence
  return b;
}

// A whole PutData frame for channel 0 with n values.
std::vector<uint8_t> put_data_frame(size_t n) {
  DispatchWriter w;
  std::vector<float> v(n, 1.5f);
  w.begin(DispatchKind::Call, kDispatchPutData, 7);
  w.add_long(0);
  w.add_double(0);
  w.add_long(static_cast<int32_t>(n));
  w.add_float_array(v.data(), n);
  auto bytes = w.finish();
  return {bytes.begin(), bytes.end()};
}

// A header that announces the largest body and then nothing more costs the
// server what arrived, not what was announced.
TEST_F(ServerTest, AnnouncedBodiesCostOnlyWhatArrives) {
  DataServerOptions o = options();
  o.frameTimeoutMs = 1000;
  o.maxClients = 200;
  start_server(o);
  CVelkServerCtrl good;
  ASSERT_TRUE(good.Create(1000));
  ASSERT_EQ(good.AllocateChannels(1), 0);

  const auto announce = header(static_cast<uint32_t>(kMaxFrameBody), 4);
  std::vector<int> stalled;
  for (int i = 0; i < 100; ++i) {
    int fd = raw_connect(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, announce.data(), announce.size()));
    stalled.push_back(fd);
  }
  // Answered after the server has read every header sent before.
  const float v = 1;
  ASSERT_TRUE(eventually([&] { return server_->stats().clients == 101; }));
  EXPECT_EQ(good.PutData(0, 0, 1, &v), 0);
  // 100 x 17 MB were announced; a few kilobytes each are held.
  EXPECT_LT(server_->stats().bufferedBytes, size_t{100} * 16 * 1024);
  // They are cut when their time is up; the good client stays.
  for (int fd : stalled) {
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
  EXPECT_EQ(good.PutData(0, 0, 1, &v), 0);
  EXPECT_TRUE(eventually([&] { return server_->stats().clients == 1; }));
}

// Frames that do arrive share one budget: the connection whose frame would
// take more than is left is closed, and only that one.
TEST_F(ServerTest, FramesPastTheMemoryBudgetCloseTheirConnection) {
  DataServerOptions o = options();
  o.maxBufferedBytes = size_t{6} << 20;
  start_server(o);
  CVelkServerCtrl good;
  ASSERT_TRUE(good.Create(1000));
  ASSERT_EQ(good.AllocateChannels(1), 0);

  // Two frames of 4 MiB, each sent but for its last MiB.
  const auto frame = put_data_frame(size_t{1} << 20);
  const size_t part = frame.size() - (size_t{1} << 20);
  int first = raw_connect(socket_path());
  int second = raw_connect(socket_path());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(send_all(first, frame.data(), part));
  // Held by the server (not in the socket) once it has answered a call
  // sent after it.
  const float v = 1;
  EXPECT_EQ(good.PutData(0, 0, 1, &v), 0);
  ASSERT_TRUE(eventually([&] { return server_->stats().bufferedBytes >= part; }));
  send_all(second, frame.data(), part);  // fails once the server closes it
  EXPECT_TRUE(closed_by_peer(second));
  ::close(second);

  // The first finishes its frame and is answered (no channels: -1).
  ASSERT_TRUE(send_all(first, frame.data() + part, frame.size() - part));
  uint8_t answer[32];
  pollfd p{first, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::recv(first, answer, sizeof answer, 0), 21);
  DispatchFrame f;
  ASSERT_EQ(dispatch_parse({answer, 21}, &f), DISPATCH_FRAME_OK);
  EXPECT_EQ(f.values[0].l, DATASERVER_ERR_CHANNEL);
  ::close(first);
  EXPECT_EQ(good.PutData(0, 0, 1, &v), 0);
  EXPECT_EQ(good.CheckServer(), 0);
}

// A buffer that grew for large frames is given back when its client idles
// or leaves.
TEST_F(ServerTest, BuffersGoBackWhenClientsIdleOrLeave) {
  start_server();
  std::vector<float> block(960000, 0.5f);
  {
    CVelkServerCtrl ctrl;
    ASSERT_TRUE(ctrl.Create(1000));
    ASSERT_EQ(ctrl.AllocateChannels(1), 0);
    ASSERT_EQ(ctrl.PutData(0, 0, static_cast<int32_t>(block.size()), block.data()), 0);
    EXPECT_GE(server_->stats().bufferedBytes, block.size() * 4);
    // Idle for a tick or two.
    EXPECT_TRUE(eventually([&] { return server_->stats().bufferedBytes <= 64 * 1024; }));
    EXPECT_EQ(ctrl.PutData(0, 0, static_cast<int32_t>(block.size()), block.data()), 0);
  }
  EXPECT_TRUE(eventually([&] {
    auto s = server_->stats();
    return s.clients == 0 && s.bufferedBytes == 0;
  }));
}

// Past the most connections, a newcomer takes the place of the longest idle
// connection that has no channels; when every place holds channels, the
// newcomer is refused at once.
TEST_F(ServerTest, ConnectionsAreBounded) {
  DataServerOptions o = options();
  o.maxClients = 3;
  start_server(o);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(raw_connect(socket_path()));
    ASSERT_GE(idle.back(), 0);
    ASSERT_TRUE(eventually([&] { return server_->stats().clients == idle.size(); }));
  }
  std::vector<std::unique_ptr<CVelkServerCtrl>> windows;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    windows.push_back(std::make_unique<CVelkServerCtrl>());
    ASSERT_TRUE(windows.back()->Create(1000));
    EXPECT_EQ(windows.back()->AllocateChannels(56), 0);
    // The oldest idle one made room.
    EXPECT_TRUE(closed_by_peer(idle[i]));
  }
  EXPECT_EQ(server_->stats().clients, 3u);
  CVelkServerCtrl late;
  ASSERT_TRUE(late.Create(1000));  // the socket queues it; the server says no
  EXPECT_LT(late.AllocateChannels(56), 0);
  EXPECT_GE(server_->stats().refused, 4u);
  for (auto& w : windows) EXPECT_EQ(w->CheckServer(), 0);
  for (int fd : idle) ::close(fd);
}

// At the open-file limit the server neither spins nor floods its log, and
// once descriptors are free again a client attaches. Run in a child with a
// small limit; its log goes to a file.
TEST_F(ServerTest, AtTheFileLimitTheServerBacksOff) {
  struct Row {
    const char* name;
    bool limitBeforeStart;  // the server sees it and bounds its clients to it
  } rows[] = {{"limit known at start", true}, {"limit lowered after start", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string logPath = dir_ + "/server.log";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      end_with_parent();
      ::close(ready[0]);
      FILE* log = std::fopen(logPath.c_str(), "w");
      DataServerOptions co = options();
      co.log = log;
      co.secondLine = false;
      co.maxClients = 1000;
      // New descriptors take the lowest free numbers below the limit: leave
      // a dozen of them free, whatever the process has open above.
      int limit = 0;
      for (int free = 0; free < 12; ++limit)
        if (::fcntl(limit, F_GETFD) < 0) ++free;
      rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (row.limitBeforeStart) ::setrlimit(RLIMIT_NOFILE, &lim);
      static DataServer* server = nullptr;
      server = new DataServer(co);
      if (server->start() != 0) ::_exit(3);
      if (!row.limitBeforeStart) ::setrlimit(RLIMIT_NOFILE, &lim);
      std::signal(SIGTERM, [](int) { server->stop(); });
      [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
      server->run();
      std::fclose(log);
      ::_exit(0);
    }
    ::close(ready[1]);
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);

    // Far more connections than the child has descriptors.
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
      int fd = raw_connect(socket_path());
      if (fd >= 0) idle.push_back(fd);
    }
    CVelkServerCtrl ctrl;
    if (row.limitBeforeStart) {
      // Bounded below the limit: an idle connection makes room at once.
      ASSERT_TRUE(eventually([&] { return ctrl.Create(1000) && ctrl.AllocateChannels(4) == 0; }));
    }
    // A second under pressure, so that a spinning server would have logged
    // a thousand lines.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int fd : idle) ::close(fd);
    if (!row.limitBeforeStart) {
      ASSERT_TRUE(eventually([&] { return ctrl.Create(1000) && ctrl.AllocateChannels(4) == 0; }));
    }
    EXPECT_EQ(ctrl.CheckServer(), 0);
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(logPath);
    std::string line;
    int acceptLines = 0;
    while (std::getline(in, line))
      if (line.find("accept:") != std::string::npos ||
          line.find("the most allowed") != std::string::npos)
        ++acceptLines;
    EXPECT_LE(acceptLines, 2);
  }
}

// All clients together allocate at most the server's channels.
TEST_F(ServerTest, ChannelsOfAllClientsAreBounded) {
  start_server();
  std::vector<std::unique_ptr<CVelkServerCtrl>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<CVelkServerCtrl>());
    ASSERT_TRUE(clients.back()->Create(1000));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(clients[i]->AllocateChannels(1024), 0);
  EXPECT_EQ(server_->stats().channels, 4096u);
  EXPECT_EQ(clients[4]->AllocateChannels(1), DATASERVER_ERR_RANGE);
  // A client's own table does not count against its new one.
  EXPECT_EQ(clients[0]->AllocateChannels(1000), 0);
  EXPECT_EQ(clients[4]->AllocateChannels(24), 0);
  EXPECT_EQ(clients[4]->AllocateChannels(25), DATASERVER_ERR_RANGE);
  EXPECT_EQ(clients[1]->ReleaseChannels(), 0);
  EXPECT_EQ(clients[4]->AllocateChannels(1024), 0);
  EXPECT_EQ(server_->stats().channels, 1000u + 0 + 1024 + 1024 + 1024);
}

// A client that loops over AllocateChannels makes a few files, not one per
// call; so do many clients that allocate once each.
TEST_F(ServerTest, RecordingsBeginAtABoundedRate) {
  start_server();
  auto files_on_disk = [&] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(recordingDir_)) ++n;
    return n;
  };
  CVelkServerCtrl looping;
  ASSERT_TRUE(looping.Create(1000));
  int begun = 0;
  for (int i = 0; i < 200; ++i) {
    int32_t rc = looping.AllocateChannels(4);
    ASSERT_TRUE(rc == 0 || rc == DATASERVER_ERR_RECORDING) << rc;
    begun += rc == 0;
  }
  EXPECT_GE(begun, 4);
  EXPECT_LE(begun, 6);
  // The connection stays, with the table of its last recording.
  EXPECT_EQ(looping.CheckServer(), 0);

  int others = 0;
  for (int i = 0; i < 60; ++i) {
    CVelkServerCtrl once;
    ASSERT_TRUE(once.Create(1000));
    others += once.AllocateChannels(4) == 0;
  }
  EXPECT_GE(others, 20);
  EXPECT_LT(others, 60);
  stop_server();
  EXPECT_EQ(files_on_disk(), static_cast<size_t>(begun + others));
}

// A directory the server cannot record to stops it at start, naming the
// directory, instead of failing every attach later.
TEST_F(ServerTest, UnusableRecordingDirectoryStopsTheStart) {
  std::filesystem::create_directory(dir_ + "/ro");
  { std::ofstream(dir_ + "/file") << "x"; }
  struct Row {
    const char* name;
    std::string dir;
    const char* reason;
  } rows[] = {
      {"missing", dir_ + "/missing", "No such file or directory"},
      {"a file", dir_ + "/file", "not a directory"},
      {"read-only", dir_ + "/ro", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int status = in_child([&] {
      if (row.reason == nullptr) {
        // Root writes through modes; a read-only mount stops everybody.
        if (::getuid() == 0 ? !private_tmpfs(row.dir.c_str(), "size=64k", MS_RDONLY)
                            : ::chmod(row.dir.c_str(), 0500) != 0)
          return kChildSkipped;
      }
      DataServerOptions o = options();
      o.recordingDir = row.dir;
      DataServer server(o);
      if (server.start() == 0) return 1;
      std::fprintf(stderr, "refused: %s\n", server.error().c_str());
      if (server.error().rfind("cannot record to " + row.dir + ": ", 0) != 0) return 2;
      if (row.reason && server.error().find(row.reason) == std::string::npos) return 3;
      // Nothing is left behind.
      if (DataServerRunning(socket_path()) || ::access(socket_path().c_str(), F_OK) == 0) return 4;
      return 0;
    });
    if (status == kChildSkipped) {
      std::printf("skipped the row \"%s\": cannot make a read-only directory here\n", row.name);
      continue;
    }
    EXPECT_EQ(status, 0);
  }
}

namespace unfinished_frames {

// Connections that each hold the first 16 bytes of a frame, opened anew
// faster than the frame time-out, hold no place that a real client needs:
// the window attaches past 64 of them and keeps its place while more come,
// and each of them is cut within the frame time-out.
TEST_F(ServerTest, TheWindowAttachesPastConnectionsHoldingUnfinishedFrames) {
  start_server();  // 64 places
  const std::vector<uint8_t> begun = header(1000, 4);
  std::vector<int> stuck;
  auto hold_one = [&] {
    int fd = raw_connect(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, begun.data(), begun.size()));
    stuck.push_back(fd);
  };
  for (int i = 0; i < 64; ++i) hold_one();
  ASSERT_TRUE(eventually([&] { return server_->stats().clientsServed == 64; }));
  ASSERT_TRUE(eventually([&] { return server_->stats().bufferedBytes > 0; }));

  CVelkServerCtrl window;
  ASSERT_TRUE(window.Create(1000));
  ASSERT_EQ(window.AllocateChannels(56), 0);
  EXPECT_EQ(window.SetChannelId(0, "k"), 0);
  // As many again, as a client that reopens them would send.
  for (int i = 0; i < 64; ++i) hold_one();
  ASSERT_TRUE(eventually([&] { return server_->stats().clientsServed == 129; }));
  EXPECT_EQ(window.CheckServer(), 0);
  EXPECT_EQ(server_->stats().channels, 56u);
  EXPECT_LE(server_->stats().clients, 64u);
  // The newest of them, left alone, is cut by the time-out.
  EXPECT_TRUE(closed_by_peer(stuck.back(), 10000));
  for (int fd : stuck) ::close(fd);
}

}  // namespace unfinished_frames

}  // namespace
