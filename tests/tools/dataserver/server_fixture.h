// A recording data server run in-process on its own thread, with a private
// runtime directory (the control finds it through XDG_RUNTIME_DIR, and
// tells from the lock there that the server runs) and its own recording
// directory.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bridge/velk_server_ctrl.h"
#include "dataserver/data_server.h"

// Waits for cond with a generous deadline instead of sleeping.
inline bool eventually(const std::function<bool()>& cond, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A connected raw socket to path, for writing bytes the control never would.
inline int raw_connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all n bytes on a raw connection; false when the peer is gone.
inline bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// In a forked child: ends it when the test process ends, so that a failing
// test leaves no server behind.
inline void end_with_parent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

// Runs body in a child process of its own and gives its exit status, or -1
// when it did not exit. The child reports what failed on stderr. For what
// changes a whole process: limits, mounts, being killed.
inline constexpr int kChildSkipped = 77;
inline int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    end_with_parent();
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// In a child: a mount namespace of its own with a fresh tmpfs at target, so
// that the test's mounts are seen by nobody else. False where the process
// may not do that (no privilege).
inline bool private_tmpfs(const char* target, const char* options, unsigned long flags = 0) {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", target, "tmpfs", flags, options) == 0;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-ds-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    runtimeDir_ = dir_ + "/run";
    recordingDir_ = dir_ + "/rec";
    std::filesystem::create_directory(runtimeDir_);
    std::filesystem::create_directory(recordingDir_);
    std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
    // Each test is a process of its own, and no thread runs yet.
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  }

  void TearDown() override {
    stop_server();
    std::error_code ec;
    // TARVO_KEEP_RECORDINGS=DIR keeps what the test recorded, for a look.
    if (const char* keep = std::getenv("TARVO_KEEP_RECORDINGS"))
      std::filesystem::copy(recordingDir_, keep, std::filesystem::copy_options::recursive, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  tarvo::dataserver::DataServerOptions options() const {
    tarvo::dataserver::DataServerOptions o;
    o.recordingDir = recordingDir_;
    o.log = nullptr;
    return o;
  }

  void start_server(tarvo::dataserver::DataServerOptions o) {
    server_ = std::make_unique<tarvo::dataserver::DataServer>(std::move(o));
    ASSERT_EQ(server_->start(), 0) << server_->error();
    thread_ = std::thread([this] { server_->run(); });
  }
  void start_server() { start_server(options()); }

  // Runs a server with the test's options in a child process of its own, so
  // that the test can kill it outright; the child's pid, or -1.
  pid_t serve_in_child() {
    const pid_t child = ::fork();
    if (child == 0) {
      end_with_parent();
      tarvo::dataserver::DataServer server(options());
      if (server.start() == 0) server.run();
      ::_exit(0);
    }
    return child;
  }

  // Stops and joins the server; its recordings are then closed.
  void stop_server() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string socket_path() const {
    return runtimeDir_ + "/" + tarvo::bridge::CVelkServerCtrl::GetClsid();
  }

  std::string dir_, runtimeDir_, recordingDir_;
  std::unique_ptr<tarvo::dataserver::DataServer> server_;
  std::thread thread_;
};
