// The control and its transport against the recording data server, and
// against servers that misbehave.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatch_transport.h"
#include "bridge/presence.h"
#include "server_fixture.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::DATASERVER_ERR_ARGS;
using tarvo::bridge::DATASERVER_ERR_CHANNEL;
using tarvo::bridge::DATASERVER_ERR_RANGE;
using tarvo::bridge::DATASERVER_ERR_UNKNOWN;
using tarvo::bridge::DataServerLockPath;
using tarvo::bridge::DataServerPresent;
using tarvo::bridge::DataServerRunning;
using tarvo::bridge::DISPATCH_ERR_ARGS;
using tarvo::bridge::DISPATCH_ERR_CLOSED;
using tarvo::bridge::DISPATCH_ERR_PROTOCOL;
using tarvo::bridge::DISPATCH_ERR_TIMEOUT;
using tarvo::bridge::dispatch_runtime_dir;
using tarvo::bridge::dispatch_socket_path;
using tarvo::bridge::DispatchArg;
using tarvo::bridge::DispatchTransport;
using tarvo::bridge::kCapabilityRefusalEndsBlock;
using tarvo::bridge::kDispatchAllocateChannels;
using tarvo::bridge::kDispatchCheckServer;
using tarvo::bridge::kDispatchGetCapabilities;
using tarvo::bridge::kDispatchGetServerTime;
using tarvo::bridge::kDispatchPutData;
using tarvo::dataserver::DataServer;
using tarvo::dataserver::DataServerOptions;

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// True once the peer has closed fd (a read gives end of file or an error).
bool closed_by_peer(int fd, int ms = 10000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char b[256];
  return ::recv(fd, b, sizeof b, 0) <= 0;
}

TEST_F(ServerTest, EveryCallRoundTrips) {
  start_server();
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  EXPECT_TRUE(ctrl.IsCreated());
  EXPECT_EQ(ctrl.GetDlgCtrlID(), 1000u);

  const float priming = 0.0f;
  const std::vector<float> block(4000, 1.25f);
  struct Row {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
  } rows[] = {
      {"AllocateChannels", [&] { return ctrl.AllocateChannels(56); }, 0},
      {"SetChannelParams",
       [&] {
         return ctrl.SetChannelParams(5, "Tarvo 1234 B2", "мВ", 25000, 10000, 4.6e-6f, 0.001f);
       },
       0},
      {"SetChannelId", [&] { return ctrl.SetChannelId(5, "4d200000025_500000000"); }, 0},
      {"SetChannelDevice", [&] { return ctrl.SetChannelDevice(5, "Tarvo 1234"); }, 0},
      {"SetChannelState", [&] { return ctrl.SetChannelState(5, 2); }, 0},
      {"PutData priming", [&] { return ctrl.PutData(5, 1.7e9, 1, &priming); }, 0},
      {"PutData block", [&] { return ctrl.PutData(5, 1.7e9 + 0.16, 4000, block.data()); }, 0},
      {"PutData last channel", [&] { return ctrl.PutData(55, 1.7e9, 4000, block.data()); }, 0},
      {"CheckServer", [&] { return ctrl.CheckServer(); }, 0},
      {"ReleaseChannels", [&] { return ctrl.ReleaseChannels(); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.result);
  }
  double before = now_seconds();
  double t = ctrl.GetServerTime();
  EXPECT_GE(t, std::floor(before));
  EXPECT_LE(t, now_seconds() + 1);
  EXPECT_EQ(server_->stats().values, 8001u);
  EXPECT_EQ(server_->stats().files, 1u);
}

TEST_F(ServerTest, RefusedCallsAnswerNegative) {
  start_server();
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  const float v[2] = {1, 2};
  struct Row {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
  } rows[] = {
      {"PutData before any allocation", [&] { return ctrl.PutData(0, 0, 2, v); },
       DATASERVER_ERR_CHANNEL},
      {"SetChannelId before any allocation", [&] { return ctrl.SetChannelId(0, "k"); },
       DATASERVER_ERR_CHANNEL},
      {"AllocateChannels 0", [&] { return ctrl.AllocateChannels(0); }, DATASERVER_ERR_RANGE},
      {"AllocateChannels -1", [&] { return ctrl.AllocateChannels(-1); }, DATASERVER_ERR_RANGE},
      {"AllocateChannels 1025", [&] { return ctrl.AllocateChannels(1025); }, DATASERVER_ERR_RANGE},
      {"AllocateChannels 4", [&] { return ctrl.AllocateChannels(4); }, 0},
      {"PutData channel 4 of 4", [&] { return ctrl.PutData(4, 0, 2, v); }, DATASERVER_ERR_CHANNEL},
      {"PutData channel -1", [&] { return ctrl.PutData(-1, 0, 2, v); }, DATASERVER_ERR_CHANNEL},
      {"SetChannelState channel 9", [&] { return ctrl.SetChannelState(9, 2); },
       DATASERVER_ERR_CHANNEL},
      {"SetChannelParams channel 4", [&] { return ctrl.SetChannelParams(4, "n", "u", 1, 1, 1, 1); },
       DATASERVER_ERR_CHANNEL},
      {"PutData negative count", [&] { return ctrl.PutData(0, 0, -1, v); }, DISPATCH_ERR_ARGS},
      {"SetChannelId with bad UTF-8", [&] { return ctrl.SetChannelId(0, "\xff"); },
       DISPATCH_ERR_ARGS},
      {"PutData channel 3 of 4", [&] { return ctrl.PutData(3, 0, 2, v); }, 0},
      {"ReleaseChannels", [&] { return ctrl.ReleaseChannels(); }, 0},
      {"PutData after release", [&] { return ctrl.PutData(0, 0, 2, v); }, DATASERVER_ERR_CHANNEL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.result);
  }
  // Refusals leave the connection as it was.
  EXPECT_EQ(ctrl.CheckServer(), 0);
}

TEST_F(ServerTest, CallsOutsideTheTableAreAnsweredNotFatal) {
  start_server();
  int32_t rc;
  auto t = DispatchTransport::connect(socket_path(), 3000, &rc);
  ASSERT_TRUE(t) << rc;
  const float two[2] = {1, 2};
  const DispatchArg countMismatch[] = {DispatchArg::Long(0), DispatchArg::Double(0),
                                       DispatchArg::Long(3), DispatchArg::Floats(two, 2)};
  const DispatchArg doubleCount[] = {DispatchArg::Double(4)};
  const DispatchArg allocate[] = {DispatchArg::Long(1)};
  EXPECT_EQ(t->call_long(kDispatchAllocateChannels, allocate), 0);
  EXPECT_EQ(t->call_long(kDispatchPutData, countMismatch), DATASERVER_ERR_ARGS);
  EXPECT_EQ(t->call_long(kDispatchAllocateChannels, doubleCount), DATASERVER_ERR_ARGS);
  EXPECT_EQ(t->call_long(38, {}), DATASERVER_ERR_UNKNOWN);
  // It keeps the refusal rule, and says so: clients send calls ahead.
  EXPECT_EQ(t->call_long(kDispatchGetCapabilities, {}), kCapabilityRefusalEndsBlock);
  EXPECT_EQ(t->call_long(kDispatchCheckServer, {}), 0);
  // A double where a long is wanted is a broken answer: the transport closes.
  EXPECT_EQ(t->call_long(kDispatchGetServerTime, {}), DISPATCH_ERR_PROTOCOL);
  EXPECT_FALSE(t->is_open());
  EXPECT_EQ(t->call_long(kDispatchCheckServer, {}), DISPATCH_ERR_CLOSED);
}

TEST_F(ServerTest, PresenceAndSocketLiveAsLongAsTheServer) {
  EXPECT_FALSE(DataServerPresent());
  start_server();
  EXPECT_TRUE(DataServerPresent());
  EXPECT_TRUE(DataServerRunning(socket_path()));
  struct stat st;
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // A second server refuses the socket of a live one, and leaves it alone.
  DataServer second(options());
  EXPECT_NE(second.start(), 0);
  EXPECT_NE(second.error().find("already"), std::string::npos) << second.error();
  EXPECT_TRUE(DataServerPresent());
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  EXPECT_EQ(ctrl.CheckServer(), 0);

  stop_server();
  EXPECT_FALSE(DataServerPresent());
  EXPECT_NE(::lstat(socket_path().c_str(), &st), 0);
  // The lock file stays, let go.
  EXPECT_EQ(::lstat(DataServerLockPath(socket_path()).c_str(), &st), 0);
  // The server's end closed the control's connection.
  EXPECT_LT(ctrl.CheckServer(), 0);
  EXPECT_FALSE(ctrl.IsCreated());
}

TEST_F(ServerTest, StaleSocketIsTakenOver) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_path().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // bound, never listening: what a killed server leaves
  start_server();
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  EXPECT_EQ(ctrl.CheckServer(), 0);
}

TEST_F(ServerTest, WithoutServerNothingIsCreatedAndCallsFail) {
  EXPECT_FALSE(DataServerPresent());
  CVelkServerCtrl ctrl;
  EXPECT_FALSE(ctrl.Create(1000));
  EXPECT_FALSE(ctrl.IsCreated());
  CVelkServerCtrl never;
  const float v = 0;
  for (CVelkServerCtrl* c : {&ctrl, &never}) {
    EXPECT_LT(c->AllocateChannels(56), 0);
    EXPECT_LT(c->CheckServer(), 0);
    EXPECT_LT(c->GetServerTime(), 0);
    EXPECT_LT(c->PutData(0, 0, 1, &v), 0);
    EXPECT_LT(c->ReleaseChannels(), 0);
    c->DestroyWindow();
    c->DestroyWindow();
  }
}

TEST_F(ServerTest, FramesThatLieAboutTheirLengthCloseOnlyTheirConnection) {
  DataServerOptions o = options();
  o.frameTimeoutMs = 300;
  start_server(o);
  CVelkServerCtrl good;
  ASSERT_TRUE(good.Create(1000));
  ASSERT_EQ(good.AllocateChannels(2), 0);

  auto header = [](uint32_t length, uint8_t kind, uint16_t count) {
    std::vector<uint8_t> b = {static_cast<uint8_t>(length),
                              static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 24),
                              kind,
                              1,
                              static_cast<uint8_t>(count),
                              0,
                              55,
                              0,
                              0,
                              0,
                              1,
                              0,
                              0,
                              0};
    return b;
  };
  auto with = [](std::vector<uint8_t> b, std::initializer_list<uint8_t> more) {
    b.insert(b.end(), more);
    return b;
  };
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool counted;  // refused as a bad frame (not just cut for stalling)
  } rows[] = {
      {"longer than the limit", header(0x7fffffff, 1, 0), true},
      {"shorter than its header", header(4, 1, 0), true},
      {"shorter than its values", with(header(13, 1, 1), {1}), true},
      // Claims an array of 1000 floats the body has no room for.
      {"array past its body", with(header(17, 1, 1), {5, 0xe8, 3, 0, 0}), true},
      {"a result sent to the server", with(header(17, 2, 1), {1, 0, 0, 0, 0}), true},
      {"longer than what comes, then silence", header(100, 1, 0), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t bad = server_->stats().badFrames;
    int fd = raw_connect(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, row.bytes.data(), row.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(row.bytes.size()));
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
    EXPECT_EQ(server_->stats().badFrames, bad + (row.counted ? 1 : 0));
    // The server goes on serving everybody else.
    const float v = 1;
    EXPECT_EQ(good.PutData(1, 0, 1, &v), 0);
  }
  EXPECT_TRUE(eventually([&] { return server_->stats().clients == 1; }));
}

// A server of the test's own: accepts one client, reads up to readLimit
// bytes, then closes (or, when answer is false and readLimit is 0, reads
// everything and never answers until told to stop).
class FakeServer {
 public:
  FakeServer(const std::string& path, size_t readLimit) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listen_, 4) == 0;
    thread_ = std::thread([this, readLimit] {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<char> b(65536);
      size_t got = 0;
      while (!done_ && (readLimit == 0 || got < readLimit)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n =
            ::recv(fd, b.data(), readLimit ? std::min(b.size(), readLimit - got) : b.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      received_ = got;
      ::close(fd);
    });
  }
  ~FakeServer() {
    done_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  size_t received() const { return received_; }

 private:
  int listen_;
  bool ok_ = false;
  std::atomic<bool> done_{false};
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

TEST_F(ServerTest, ServerGoneInsidePutDataGivesNegativeNotSignal) {
  // Default SIGPIPE handling is on in this process: a write to the closed
  // connection without MSG_NOSIGNAL would end the test here.
  FakeServer fake(socket_path(), 1000);
  ASSERT_TRUE(fake.ok());
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  std::vector<float> block(960000, 0.5f);
  auto start = std::chrono::steady_clock::now();
  EXPECT_LT(ctrl.PutData(0, 0, static_cast<int32_t>(block.size()), block.data()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(DispatchTransport::kDefaultTimeoutMs / 1000 + 2));
  EXPECT_FALSE(ctrl.IsCreated());
  EXPECT_EQ(ctrl.CheckServer(), DISPATCH_ERR_CLOSED);
}

TEST_F(ServerTest, ServerThatNeverAnswersTimesOut) {
  FakeServer fake(socket_path(), 0);
  ASSERT_TRUE(fake.ok());
  int32_t rc;
  auto t = DispatchTransport::connect(socket_path(), 300, &rc);
  ASSERT_TRUE(t);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t->call_long(kDispatchCheckServer, {}), DISPATCH_ERR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_EQ(t->call_long(kDispatchCheckServer, {}), DISPATCH_ERR_CLOSED);
}

TEST_F(ServerTest, RealServerStoppedWhileStreaming) {
  start_server();
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  ASSERT_EQ(ctrl.AllocateChannels(56), 0);
  std::vector<float> block(960000, 0.5f);
  std::atomic<int> accepted{0};
  int32_t last = 0;
  std::thread client([&] {
    // Bounded: the server is stopped long before this runs out.
    for (int i = 0; i < 100000; ++i) {
      last = ctrl.PutData(i % 56, i, static_cast<int32_t>(block.size()), block.data());
      if (last != 0) return;
      ++accepted;
    }
  });
  ASSERT_TRUE(eventually([&] { return accepted.load() >= 3; }));
  stop_server();
  client.join();
  EXPECT_LT(last, 0);
  EXPECT_FALSE(ctrl.IsCreated());
}

// The fallback is made in a /tmp of the child's own: the real /tmp keeps no
// directory of the test's, and one already there (the real root's, in a user
// namespace where uid 0 stands for an ordinary user) is not in the way.
TEST(DispatchPaths, RuntimeDirectoryFallsBackToAPrivateOne) {
  int status = in_child([] {
    if (!private_tmpfs("/tmp", "size=1m,mode=1777")) return kChildSkipped;
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string fallback = "/tmp/tarvo-" + std::to_string(::getuid());
    const std::string dir = dispatch_runtime_dir();
    std::fprintf(stderr, "runtime directory: '%s'\n", dir.c_str());
    if (dir != fallback) return 1;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 2;
    if ((st.st_mode & 0777) != 0700) return 3;
    if (dispatch_socket_path("x.sock") != dir + "/x.sock") return 4;
    // A class identifier names a socket in the directory, nothing elsewhere.
    if (dispatch_socket_path("../x.sock") != "") return 5;
    if (dispatch_socket_path("") != "") return 6;
    if (dispatch_socket_path(std::string(200, 'x')) != "") return 7;
    return 0;
  });
  if (status == kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

// XDG_RUNTIME_DIR is taken on the terms of the fallback: whoever may enter
// the directory may call the server.
TEST(DispatchPaths, RuntimeDirectoryIsTakenOnlyWhenPrivate) {
  char pattern[] = "/tmp/tarvo-paths-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* refusal;  // nullptr: taken
  } rows[] = {
      {"private", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, nullptr},
      {"open to everyone",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0777);
       },
       "open to other users (mode 0777)"},
      {"open to the group",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0750);
       },
       "open to other users (mode 0750)"},
      {"a file", [](const std::string& d) { ::close(::creat(d.c_str(), 0600)); },
       "not a directory"},
      {"a link to a private directory",
       [&](const std::string& d) {
         ::mkdir((d + "-target").c_str(), 0700);
         ::symlink((d + "-target").c_str(), d.c_str());
       },
       "not a directory"},
      {"missing", [](const std::string&) {}, "No such file or directory"},
      {"another user's",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         if (::chown(d.c_str(), 4242, 4242) != 0) ::rmdir(d.c_str());
       },
       "belongs to uid 4242"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string dir = base + "/" + std::to_string(++n);
    row.make(dir);
    if (std::string(row.name) == "another user's" && ::access(dir.c_str(), F_OK) != 0) {
      std::printf("skipped the row \"%s\": only root can give a directory away\n", row.name);
      continue;
    }
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    std::string refusal;
    std::string got = dispatch_socket_path("x.sock", &refusal);
    if (!row.refusal) {
      EXPECT_EQ(got, dir + "/x.sock");
      continue;
    }
    EXPECT_EQ(got, "");
    EXPECT_EQ(refusal.rfind("XDG_RUNTIME_DIR " + dir + ": ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(row.refusal), std::string::npos) << refusal;
    // The server names it too, and does not start.
    DataServerOptions o;
    o.recordingDir = base;
    o.log = nullptr;
    DataServer server(o);
    EXPECT_NE(server.start(), 0);
    EXPECT_NE(server.error().find(refusal), std::string::npos) << server.error();
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::remove_all(base);
}

// The fallback under /tmp is refused by its own name, not by the variable's.
TEST(DispatchPaths, RefusedFallbackIsNamed) {
  const std::string dir = "/tmp/tarvo-" + std::to_string(::getuid());
  int status = in_child([&] {
    // A /tmp of the child's own: the real fallback stays as it is.
    if (!private_tmpfs("/tmp", "size=1m,mode=1777")) return kChildSkipped;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0755);
    std::string refusal;
    if (!dispatch_runtime_dir(&refusal).empty()) return 1;
    DataServerOptions o;
    o.recordingDir = "/tmp";
    o.log = nullptr;
    DataServer server(o);
    int rc = server.start();
    std::fprintf(stderr, "refusal: %s\nserver: %s\n", refusal.c_str(), server.error().c_str());
    if (rc == 0 || refusal != dir + ": open to other users (mode 0755)") return 2;
    if (server.error().find(refusal) == std::string::npos) return 3;
    // Not put on the variable, which is unset; named as the way out.
    if (server.error().find("XDG_RUNTIME_DIR " + dir) != std::string::npos) return 4;
    std::string why;
    if (DataServerPresent(&why) || why.find(refusal + "; XDG_RUNTIME_DIR is not set: set it") != 0)
      return 5;
    if (server.error().find(why) == std::string::npos) return 6;
    return 0;
  });
  if (status == kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

TEST_F(ServerTest, SocketIsPrivateWhateverTheUmask) {
  mode_t old = ::umask(0);
  start_server();
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((socket_path() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  EXPECT_EQ(ctrl.CheckServer(), 0);
}

// A live server is told by its lock, not by whether it answers: one whose
// listen backlog is full does not answer a connect in time, yet it lives.
TEST_F(ServerTest, StalledServerKeepsItsSocketFromASecondOne) {
  DataServer first(options());
  ASSERT_EQ(first.start(), 0) << first.error();
  struct stat before;
  ASSERT_EQ(::lstat(socket_path().c_str(), &before), 0);
  // Nobody accepts yet: fill the backlog until a connect would wait.
  std::vector<int> waiting;
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_path().copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  ASSERT_LT(waiting.size(), 1000u);

  DataServerOptions o = options();
  {
    DataServer second(o);
    EXPECT_NE(second.start(), 0);
    EXPECT_NE(second.error().find("already runs"), std::string::npos) << second.error();
  }
  // The first one's socket is where it was, and it is present.
  struct stat after;
  ASSERT_EQ(::lstat(socket_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(DataServerPresent());

  // The first one catches up and serves, then stops: then the second starts.
  std::thread serving([&] { first.run(); });
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  EXPECT_EQ(ctrl.CheckServer(), 0);
  first.stop();
  serving.join();
  for (int fd : waiting) ::close(fd);
  EXPECT_FALSE(DataServerPresent());
  start_server(o);
  EXPECT_TRUE(DataServerPresent());
  ASSERT_TRUE(ctrl.Create(1000));
  EXPECT_EQ(ctrl.CheckServer(), 0);
}

namespace presence {

// Presence is told in the user's own runtime directory: names that another
// user can take first (the shared-memory names of this user, the old shared
// one) neither stand in for this user's server nor keep it from starting.
// Runs with a /dev/shm of its own, as those names are machine-wide.
TEST_F(ServerTest, NamesOtherUsersCanTakeDoNotDecidePresence) {
  int status = in_child([&] {
    if (::getuid() != 0 || !private_tmpfs("/dev/shm", "size=1m,mode=1777")) return kChildSkipped;
    bool unmapped = false;  // root of a user namespace cannot give files to other users
    auto foreign = [&unmapped](const std::string& name) {
      int fd = ::shm_open(name.c_str(), O_CREAT | O_RDWR, 0644);
      bool ok = fd >= 0 && ::fchown(fd, 4242, 4242) == 0;
      if (fd >= 0 && !ok) unmapped = errno == EINVAL || errno == EPERM;
      if (fd >= 0) ::close(fd);
      return ok;
    };
    const std::string ours = "/MySharedData-" + std::to_string(::getuid());
    if (!foreign("/MySharedData") || !foreign(ours)) return unmapped ? kChildSkipped : 1;
    if (DataServerPresent()) return 2;
    DataServer server(options());
    if (server.start() != 0) {
      std::fprintf(stderr, "start: %s\n", server.error().c_str());
      return 3;
    }
    if (!DataServerPresent()) return 4;
    std::thread serving([&] { server.run(); });
    CVelkServerCtrl ctrl;
    bool served = ctrl.Create(1000) && ctrl.CheckServer() == 0;
    server.stop();
    serving.join();
    if (!served) return 5;
    if (DataServerPresent()) return 6;
    return 0;
  });
  if (status == kChildSkipped)
    GTEST_SKIP() << "needs real root: a private mount namespace and files of another user";
  EXPECT_EQ(status, 0);
}

// The client's test of the lock holds it for a moment; a server starting
// meanwhile still starts, and the test sees it from then on.
TEST_F(ServerTest, TestingPresenceNeverKeepsAServerFromStarting) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> tests{0};
  std::thread window([&] {
    while (!done.load()) {
      DataServerPresent();
      tests.fetch_add(1);
    }
  });
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    DataServer server(options());
    ASSERT_EQ(server.start(), 0) << server.error();
    EXPECT_TRUE(DataServerPresent());
  }
  done = true;
  window.join();
  EXPECT_GT(tests.load(), 50u);
  // A lock file that is not a plain file of the user's is no server.
  std::filesystem::remove(DataServerLockPath(socket_path()));
  ASSERT_EQ(::mkfifo(DataServerLockPath(socket_path()).c_str(), 0600), 0);
  EXPECT_FALSE(DataServerPresent());
}

}  // namespace presence

}  // namespace
