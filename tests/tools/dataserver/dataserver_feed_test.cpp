// The data server under a full feed: calls sent ahead of their answers, and
// a disk slower than the input. The slow disk is made by holding the HDF5
// library's lock from the test (inside an iteration callback): the server's
// writer then waits at its next library call, as it would for a disk that
// does not take the data, and for exactly as long as the test says.
#include <hdf5.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "recording_read.h"
#include "server_fixture.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::DATASERVER_ERR_RECORDING;
using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::dispatch_frame_size;
using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchType;
using tarvo::bridge::DispatchWriter;
using tarvo::bridge::kDispatchAllocateChannels;
using tarvo::bridge::kDispatchGetServerTime;
using tarvo::bridge::kDispatchPutData;
using tarvo::bridge::kDispatchSetChannelId;
using tarvo::bridge::PutDataCall;
using tarvo::dataserver::DataServerOptions;

namespace {

constexpr size_t kBlock = 4000;

std::vector<float> block_values(size_t block, int32_t channel) {
  std::vector<float> v(kBlock);
  for (size_t i = 0; i < kBlock; ++i)
    v[i] = static_cast<float>(channel * 1000000 + block * kBlock + i);
  return v;
}

struct Recorded {
  std::vector<float> values;
  std::vector<double> rows;  // index, time
};

// Every dataset and block table of the one recording in dir.
std::map<std::string, Recorded> read_recording(const std::string& dir) {
  std::map<std::string, Recorded> out;
  std::string path;
  for (auto& e : std::filesystem::directory_iterator(dir)) path = e.path();
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return out;
  for (const char* key : {"k0", "k1", "k2", "k3"}) {
    tarvo::testing::SentSeries sent = tarvo::testing::as_sent(file, key);
    out[key] = Recorded{sent.values, sent.rows};
  }
  H5Fclose(file);
  return out;
}

// What a channel should hold: the given blocks, in order, each whole.
Recorded expected(const std::vector<size_t>& blocks, int32_t channel) {
  Recorded r;
  for (size_t b : blocks) {
    r.rows.push_back(static_cast<double>(r.values.size()));
    r.rows.push_back(static_cast<double>(b));
    auto v = block_values(b, channel);
    r.values.insert(r.values.end(), v.begin(), v.end());
  }
  return r;
}

// Holds the HDF5 library's lock on a thread of its own until released.
class LibraryStall {
 public:
  explicit LibraryStall(const std::string& scratch) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    file_ = H5Fcreate(scratch.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    H5Gclose(H5Gcreate2(file_, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    thread_ = std::thread([this] {
      H5Literate(file_, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, &LibraryStall::hold, this);
    });
    entered_.get_future().wait();
  }
  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    thread_.join();
    H5Fclose(file_);
  }
  ~LibraryStall() { release(); }

 private:
  static herr_t hold(hid_t, const char*, const H5L_info_t*, void* self) {
    auto* s = static_cast<LibraryStall*>(self);
    s->entered_.set_value();
    s->release_.get_future().wait();
    return 0;
  }
  hid_t file_ = -1;
  std::promise<void> entered_, release_;
  bool released_ = false;
  std::thread thread_;
};

// A disk slower than the input: PutData is refused with -5 once a
// recording's backlog is at its bound, the rest of the refused block too,
// nothing more is taken until the backlog is halved, the refusal is said
// once, and the file holds exactly the blocks that were accepted.
TEST_F(ServerTest, SlowDiskRefusesWhatCannotBeQueued) {
  DataServerOptions o = options();
  const std::string logPath = dir_ + "/server.log";
  FILE* log = std::fopen(logPath.c_str(), "w");
  ASSERT_NE(log, nullptr);
  o.log = log;
  o.secondLine = false;
  // Room for the batches each channel holds (128 KiB), one being written
  // and one filling, and a few blocks.
  o.minQueuedBytesPerRecording = size_t{4} << 20;
  start_server(o);
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  ASSERT_EQ(ctrl.AllocateChannels(4), 0);
  for (int32_t c = 0; c < 4; ++c) ASSERT_EQ(ctrl.SetChannelId(c, "k" + std::to_string(c)), 0);
  // The descriptions are written before the disk stalls.
  ASSERT_TRUE(eventually([&] { return server_->stats().queuedBytes == 0; }));

  std::vector<size_t> accepted[4];
  uint64_t refused = 0;
  size_t block = 0;
  {
    LibraryStall stall(dir_ + "/stall.h5");
    // 4 MiB is 256 calls of 16 KB: the refusal comes within 64 blocks.
    int32_t refusedAt = -1;
    for (; block < 100 && refusedAt < 0; ++block) {
      for (int32_t c = 0; c < 4; ++c) {
        auto v = block_values(block, c);
        int32_t rc = ctrl.PutData(c, static_cast<double>(block), kBlock, v.data());
        if (rc == 0) {
          accepted[c].push_back(block);
          continue;
        }
        ASSERT_EQ(rc, DATASERVER_ERR_RECORDING);
        refusedAt = c;
        refused += kBlock;
        break;
      }
    }
    ASSERT_GE(refusedAt, 0) << "the writer never fell behind";
    size_t last = block - 1;
    // A client that sent the block ahead gets the rest of it refused too.
    for (int32_t c = refusedAt + 1; c < 4; ++c) {
      SCOPED_TRACE(c);
      auto v = block_values(last, c);
      EXPECT_EQ(ctrl.PutData(c, static_cast<double>(last), kBlock, v.data()),
                DATASERVER_ERR_RECORDING);
      refused += kBlock;
    }
    // The next blocks are refused while the disk stands still; the
    // connection is healthy all the same.
    for (int i = 0; i < 3; ++i, ++block) {
      auto v = block_values(block, 0);
      EXPECT_EQ(ctrl.PutData(0, static_cast<double>(block), kBlock, v.data()),
                DATASERVER_ERR_RECORDING);
      refused += kBlock;
    }
    EXPECT_EQ(ctrl.CheckServer(), 0);
    EXPECT_EQ(server_->stats().refusedValues, refused);
    EXPECT_LE(server_->stats().queuedBytes, o.minQueuedBytesPerRecording);
  }
  // The disk catches up: values are taken again.
  ASSERT_TRUE(eventually([&] { return server_->stats().queuedBytes == 0; }));
  for (int i = 0; i < 5; ++i, ++block)
    for (int32_t c = 0; c < 4; ++c) {
      auto v = block_values(block, c);
      ASSERT_EQ(ctrl.PutData(c, static_cast<double>(block), kBlock, v.data()), 0);
      accepted[c].push_back(block);
    }
  EXPECT_EQ(server_->stats().refusedValues, refused);
  ctrl.DestroyWindow();
  stop_server();
  std::fclose(log);

  std::ifstream in(logPath);
  std::stringstream text;
  text << in.rdbuf();
  std::string said = text.str();
  size_t times = 0;
  for (size_t at = said.find("slower"); at != std::string::npos; at = said.find("slower", at + 1))
    ++times;
  EXPECT_EQ(times, 1u) << said;
  EXPECT_NE(said.find(std::to_string(refused) + " refused"), std::string::npos) << said;

  auto recorded = read_recording(recordingDir_);
  for (int32_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    Recorded want = expected(accepted[c], c);
    const Recorded& got = recorded["k" + std::to_string(c)];
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(got.rows, want.rows);
  }
}

// A block whose channels have n[c] values each, channel c's set apart.
std::vector<float> sized_values(size_t block, int32_t channel, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(channel * 1000000 + (block * 7919 + i) % 999983);
  return v;
}

// A disk that stands still while a client sends every block's calls ahead,
// as the Tarvo client does: each block is taken or refused whole, never cut
// apart between its channels, also when a later channel of the block is
// larger than its first call shows (the rest goes past the backlog bound).
// Every channel of the recording then holds the same blocks, value for
// value, each with its row.
TEST_F(ServerTest, StalledDiskTakesOrRefusesEachBlockWhole) {
  struct {
    const char* name;
    std::array<size_t, 4> values;  // of each channel in every block
  } rows[] = {{"equal channels", {4000, 4000, 4000, 4000}},
              {"later channels larger", {1000, 4000, 12000, 30000}},
              {"later channels smaller", {30000, 4000, 1000, 1}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DataServerOptions o = options();
    o.log = nullptr;
    // Room for the batches each channel holds (128 KiB) and a few blocks.
    o.minQueuedBytesPerRecording = size_t{4} << 20;
    start_server(o);
    CVelkServerCtrl ctrl;
    ASSERT_TRUE(ctrl.Create(1000));
    ASSERT_TRUE(ctrl.SendsAhead());
    ASSERT_EQ(ctrl.AllocateChannels(4), 0);
    for (int32_t c = 0; c < 4; ++c) ASSERT_EQ(ctrl.SetChannelId(c, "k" + std::to_string(c)), 0);
    ASSERT_TRUE(eventually([&] { return server_->stats().queuedBytes == 0; }));

    std::vector<size_t> accepted;
    size_t refusedBlocks = 0;
    auto send = [&](size_t block) {
      std::array<std::vector<float>, 4> v;
      std::vector<PutDataCall> calls;
      for (int32_t c = 0; c < 4; ++c) {
        v[c] = sized_values(block, c, row.values[c]);
        calls.push_back(
            {c, static_cast<double>(block), static_cast<int32_t>(v[c].size()), v[c].data()});
      }
      size_t taken = ctrl.PutDataBlock(calls);
      EXPECT_TRUE(taken == 0 || taken == 4) << "block " << block << " cut after " << taken;
      if (taken == 4) accepted.push_back(block);
      if (taken == 0) ++refusedBlocks;
    };
    size_t block = 0;
    {
      LibraryStall stall(dir_ + "/stall.h5");
      for (; block < 400 && refusedBlocks < 5; ++block) send(block);
      ASSERT_EQ(refusedBlocks, 5u) << "the writer never fell behind";
      EXPECT_EQ(ctrl.CheckServer(), 0);
    }
    ASSERT_TRUE(eventually([&] { return server_->stats().queuedBytes == 0; }));
    const size_t before = accepted.size();
    for (int i = 0; i < 5; ++i) send(block++);
    EXPECT_EQ(accepted.size(), before + 5);
    ctrl.DestroyWindow();
    stop_server();

    auto recorded = read_recording(recordingDir_);
    for (int32_t c = 0; c < 4; ++c) {
      SCOPED_TRACE(c);
      Recorded want;
      for (size_t b : accepted) {
        want.rows.push_back(static_cast<double>(want.values.size()));
        want.rows.push_back(static_cast<double>(b));
        auto v = sized_values(b, c, row.values[c]);
        want.values.insert(want.values.end(), v.begin(), v.end());
      }
      const Recorded& got = recorded["k" + std::to_string(c)];
      EXPECT_EQ(got.values.size(), want.values.size());
      EXPECT_TRUE(got.values == want.values);
      EXPECT_EQ(got.rows, want.rows);
    }
    std::filesystem::remove_all(recordingDir_);
    std::filesystem::create_directory(recordingDir_);
  }
}

// A client that sends many calls before it reads any answer: each is
// answered once, in order, with its sequence, and the values are recorded
// in the order sent, none lost or doubled.
TEST_F(ServerTest, CallsSentAheadAreAnsweredInOrder) {
  start_server();
  int fd = raw_connect(socket_path());
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> wire;
  DispatchWriter w;
  uint32_t sequence = 0;
  auto add = [&](int32_t id, auto fill) {
    w.begin(DispatchKind::Call, id, ++sequence);
    fill();
    auto bytes = w.finish();
    wire.insert(wire.end(), bytes.begin(), bytes.end());
  };
  add(kDispatchAllocateChannels, [&] { w.add_long(4); });
  for (int32_t c = 0; c < 4; ++c)
    add(kDispatchSetChannelId, [&] {
      w.add_long(c);
      w.add_text("k" + std::to_string(c));
    });
  const size_t blocks = 50;
  std::vector<size_t> all;
  for (size_t b = 0; b < blocks; ++b) {
    all.push_back(b);
    for (int32_t c = 0; c < 4; ++c) {
      auto v = block_values(b, c);
      add(kDispatchPutData, [&] {
        w.add_long(c);
        w.add_double(static_cast<double>(b));
        w.add_long(static_cast<int32_t>(kBlock));
        w.add_float_array(v.data(), kBlock);
      });
    }
  }
  add(kDispatchGetServerTime, [] {});
  // 3.2 MB ahead of any answer: sent from a thread of its own, while the
  // answers are read here.
  std::thread sender([&] { EXPECT_TRUE(send_all(fd, wire.data(), wire.size())); });
  std::vector<uint8_t> in;
  uint32_t next = 1;
  bool broken = false;
  while (next <= sequence && !broken) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
    size_t size = 0;
    while (dispatch_frame_size(in, &size) == DISPATCH_FRAME_OK && in.size() >= size) {
      DispatchFrame f;
      ASSERT_EQ(dispatch_parse({in.data(), size}, &f), DISPATCH_FRAME_OK);
      EXPECT_EQ(f.kind, DispatchKind::Result);
      EXPECT_EQ(f.sequence, next);
      if (next < sequence) {
        EXPECT_EQ(f.values[0].type, DispatchType::Long);
        EXPECT_EQ(f.values[0].l, 0) << "call " << next;
      } else {
        EXPECT_EQ(f.values[0].type, DispatchType::Double);
      }
      broken |= f.sequence != next;
      ++next;
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
    }
  }
  sender.join();
  EXPECT_EQ(next, sequence + 1);
  EXPECT_TRUE(in.empty());
  ::close(fd);
  ASSERT_TRUE(eventually([&] { return server_->stats().clients == 0; }));
  EXPECT_EQ(server_->stats().values, blocks * 4 * kBlock);
  stop_server();
  auto recorded = read_recording(recordingDir_);
  for (int32_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    Recorded want = expected(all, c);
    const Recorded& got = recorded["k" + std::to_string(c)];
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(got.rows, want.rows);
  }
}

}  // namespace
