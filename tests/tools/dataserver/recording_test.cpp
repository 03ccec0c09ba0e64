// What the data server records, read back with the HDF5 library after the
// server has stopped.
#include <fcntl.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "bridge/dispatch_protocol.h"
#include "recording_read.h"
#include "server_fixture.h"

using tarvo::bridge::CVelkServerCtrl;
using tarvo::bridge::dispatch_frame_size;
using tarvo::bridge::dispatch_parse;
using tarvo::bridge::DispatchFrame;
using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchWriter;
using tarvo::dataserver::DataServer;
using tarvo::dataserver::DataServerOptions;

namespace {

// Values per chunk of a long series (128 KiB of floats).
constexpr hsize_t kChunkValues = 32768;

using tarvo::bridge::DATASERVER_ERR_ARGS;
using tarvo::bridge::DATASERVER_ERR_CHANNEL;
using tarvo::bridge::DATASERVER_ERR_RECORDING;
using tarvo::bridge::DISPATCH_FRAME_OK;
using tarvo::bridge::kDispatchAllocateChannels;
using tarvo::bridge::kDispatchPutData;
using tarvo::bridge::kDispatchSetChannelId;
using tarvo::testing::as_sent;
using tarvo::testing::number_attribute;
using tarvo::testing::open_channel;
using tarvo::testing::text_attribute;

// The values the channel of that key was sent, as the file holds them.
std::vector<float> read_floats(hid_t file, const std::string& key) {
  return as_sent(file, key).values;
}

// "blocks/KEY": the channel's block rows (index of a block's first value
// among its values, the block's time).
std::vector<double> read_doubles(hid_t file, const std::string& name) {
  return as_sent(file, name.substr(std::string("blocks/").size())).rows;
}

// Values per chunk of a channel's dataset, 0 when it is not chunked or not
// there.
hsize_t chunk_rows(hid_t file, const std::string& key) {
  hid_t set = open_channel(file, key);
  if (set < 0) return 0;
  hid_t dcpl = H5Dget_create_plist(set);
  hsize_t dims[2] = {0, 0};
  if (H5Pget_layout(dcpl) != H5D_CHUNKED || H5Pget_chunk(dcpl, 2, dims) < 1) dims[0] = 0;
  H5Pclose(dcpl);
  H5Dclose(set);
  return dims[0];
}

// Every value differs from its neighbours, so a block lost, repeated or out of order shows up in a
// comparison. Whole numbers are exact in a float up to 2^24 = 16777216, far above what the tests
// here reach.
std::vector<float> ramp(size_t n, float from) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

TEST_F(ServerTest, RecordingHoldsValuesAndDescriptions) {
  start_server();
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  ASSERT_EQ(ctrl.AllocateChannels(8), 0);
  struct Channel {
    int32_t index;
    const char* key;
    const char* name;
    bool enabled;
  } channels[] = {{0, "4d200000025_0", "Tarvo 1234 A1", true},
                  {5, "4d200000025_500000000", "Tarvo 1234 B2", true},
                  {6, "4d200000025_600000000", "Tarvo 1234 B3", false}};
  const float level = 10000;
  for (const Channel& c : channels) {
    ASSERT_EQ(
        ctrl.SetChannelParams(c.index, c.name, "мВ", 25000, level, level / 2147483648.0f, 0.001f),
        0);
    ASSERT_EQ(ctrl.SetChannelId(c.index, c.key), 0);
    ASSERT_EQ(ctrl.SetChannelDevice(c.index, "Tarvo 1234"), 0);
    ASSERT_EQ(ctrl.SetChannelState(c.index, c.enabled ? 2 : 9), 0);
    const float zero = 0;
    if (c.enabled) {
      ASSERT_EQ(ctrl.PutData(c.index, 1700000000.0, 1, &zero), 0);
    }
  }
  // Enough blocks that channel 0 crosses chunk boundaries.
  const size_t block = 10000;
  for (int b = 0; b < 8; ++b) {
    auto v0 = ramp(block, static_cast<float>(b * block));
    auto v5 = ramp(block, -static_cast<float>(b * block));
    ASSERT_EQ(ctrl.PutData(0, 1700000000.0 + 0.4 * (b + 1), block, v0.data()), 0);
    ASSERT_EQ(ctrl.PutData(5, 1700000000.0 + 0.4 * (b + 1), block, v5.data()), 0);
  }
  ASSERT_EQ(ctrl.ReleaseChannels(), 0);
  stop_server();

  auto files = server_->files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind(recordingDir_ + "/", 0), 0u) << files[0];
  hid_t file = H5Fopen(files[0].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);

  for (const Channel& c : channels) {
    SCOPED_TRACE(c.key);
    if (!c.enabled) {
      // No value, no dataset.
      EXPECT_LT(open_channel(file, c.key), 0);
      continue;
    }
    // The registration's priming value is no sample: the values begin with
    // the first block.
    std::vector<float> values = read_floats(file, c.key);
    ASSERT_EQ(values.size(), 8 * block);
    for (size_t i = 0; i < 8 * block; ++i) {
      float want = c.index == 0
                       ? static_cast<float>(i)
                       : -static_cast<float>((i / block) * block) + static_cast<float>(i % block);
      if (values[i] != want) {
        ADD_FAILURE() << "value " << i << " is " << values[i] << ", not " << want;
        break;
      }
    }
    hid_t group = -1;
    hid_t set = open_channel(file, c.key, &group);
    EXPECT_EQ(text_attribute(set, "long_name"), c.name);
    EXPECT_EQ(text_attribute(set, "units"), "мВ");
    EXPECT_EQ(text_attribute(set, "device"), "Tarvo 1234");
    EXPECT_EQ(number_attribute(set, "sampling_frequency"), 25000);
    EXPECT_EQ(number_attribute(set, "full_scale"), level);
    EXPECT_FLOAT_EQ(static_cast<float>(number_attribute(set, "resolution")), level / 2147483648.0f);
    EXPECT_EQ(number_attribute(set, "state"), 2);
    // Its device's group, named for it, and the channel by its short name.
    char name[64] = {};
    H5Iget_name(set, name, sizeof name);
    EXPECT_EQ(std::string(name), std::string("/Tarvo_1234/") + (c.index == 0 ? "A1" : "B2"));
    EXPECT_EQ(number_attribute(group, "serial"), 1234);
    EXPECT_EQ(number_attribute(group, "type_code"), 37);
    H5Gclose(group);
    hid_t dcpl = H5Dget_create_plist(set);
    EXPECT_EQ(H5Pget_layout(dcpl), H5D_CHUNKED);
    H5Pclose(dcpl);
    H5Dclose(set);

    // Each block's first value and time, in order.
    std::vector<double> blocks = read_doubles(file, std::string("blocks/") + c.key);
    ASSERT_EQ(blocks.size(), 2 * 8u);
    EXPECT_EQ(blocks[0], 0);
    EXPECT_EQ(blocks[1], 1700000000.0 + 0.4);
    EXPECT_EQ(blocks[2 * 7], 7.0 * block);
    EXPECT_DOUBLE_EQ(blocks[2 * 7 + 1], 1700000000.0 + 0.4 * 8);
  }
  H5Fclose(file);
}

TEST_F(ServerTest, KeysCannotReachOutsideTheirName) {
  start_server();
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  ASSERT_EQ(ctrl.AllocateChannels(4), 0);
  // Names come from the channel's name (without its device's), keys are
  // only attributes: neither reaches outside its device's group.
  struct Row {
    int32_t channel;
    const char* key;
    const char* name;
    const char* stored;
  } rows[] = {{0, "../../etc/passwd", "", "/device/channel_0"},
              {1, "", "../../etc/passwd", "/device/etc_passwd"},
              {2, ".", "/", "/device/channel_2"},
              {3, "../../etc/passwd", "../../etc/passwd", "/device/etc_passwd_2"}};
  const float v = 3;
  for (const Row& row : rows) {
    ASSERT_EQ(ctrl.SetChannelParams(row.channel, row.name, "mV", 0, 1, 1, 0.001f), 0);
    ASSERT_EQ(ctrl.SetChannelId(row.channel, row.key), 0);
    ASSERT_EQ(ctrl.PutData(row.channel, 0, 1, &v), 0);
  }
  ASSERT_EQ(ctrl.ReleaseChannels(), 0);
  stop_server();
  ASSERT_EQ(server_->files().size(), 1u);
  hid_t file = H5Fopen(server_->files()[0].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    hid_t set = H5Dopen2(file, row.stored, H5P_DEFAULT);
    ASSERT_GE(set, 0);
    float got = 0;
    EXPECT_GE(H5Dread(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, &got), 0);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(text_attribute(set, "key"), row.key);
    H5Dclose(set);
  }
  H5Fclose(file);
}

TEST_F(ServerTest, TwoClientsAtOnceRecordApart) {
  start_server();
  const size_t blocks = 50, block = 4000;
  auto client = [&](int32_t channels, float base, bool* ok) {
    CVelkServerCtrl ctrl;
    *ok = ctrl.Create(1000) && ctrl.AllocateChannels(channels) == 0;
    for (int32_t c = 0; c < channels && *ok; ++c)
      *ok = ctrl.SetChannelId(c, "ch" + std::to_string(c)) == 0;
    std::vector<float> v(block, base);
    for (size_t b = 0; b < blocks && *ok; ++b)
      for (int32_t c = 0; c < channels && *ok; ++c)
        *ok = ctrl.PutData(c, static_cast<double>(b), block, v.data()) == 0;
    // No release: leaving ends the recording as well.
  };
  bool ok1 = false, ok2 = false;
  std::thread a(client, 3, 1.0f, &ok1);
  std::thread b(client, 5, 2.0f, &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_TRUE(eventually([&] { return server_->stats().clients == 0; }));
  stop_server();
  EXPECT_EQ(server_->stats().values, (3 + 5) * blocks * block);
  EXPECT_EQ(server_->stats().clientsServed, 2u);

  auto files = server_->files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0], files[1]);
  std::vector<int> channelsSeen;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    int channels = 0;
    float base = read_floats(file, "ch0").at(0);
    for (hid_t set; (set = open_channel(file, "ch" + std::to_string(channels))) >= 0; ++channels) {
      H5Dclose(set);
      std::vector<float> v = read_floats(file, "ch" + std::to_string(channels));
      EXPECT_EQ(v.size(), blocks * block);
      EXPECT_EQ(v, std::vector<float>(blocks * block, base));
    }
    EXPECT_EQ(channels, base == 1.0f ? 3 : 5);
    channelsSeen.push_back(channels);
    H5Fclose(file);
  }
  EXPECT_EQ(channelsSeen[0] + channelsSeen[1], 8);
}

TEST_F(ServerTest, RecordingThatCannotStartRefusesTheAttach) {
  // The directory was there at start and has gone since.
  DataServerOptions o = options();
  o.recordingDir = dir_ + "/gone";
  std::filesystem::create_directory(o.recordingDir);
  // The order matters: the directory has to exist when the server starts and be gone before the
  // client attaches, so that the failure falls on creating the recording file and not on the
  // start.
  start_server(o);
  std::filesystem::remove(o.recordingDir);
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(ctrl.Create(1000));
  EXPECT_EQ(ctrl.AllocateChannels(56), DATASERVER_ERR_RECORDING);
  const float v = 0;
  // The refused attach left no channels behind, so index 0 is not valid. The server itself still
  // answers, as the next check shows.
  EXPECT_EQ(ctrl.PutData(0, 0, 1, &v), DATASERVER_ERR_CHANNEL);
  EXPECT_EQ(ctrl.CheckServer(), 0);
}

TEST_F(ServerTest, KilledServerLeavesWhatCameASecondBefore) {
  // The server runs in a child process, so that it can be killed outright.
  const pid_t child = serve_in_child();
  ASSERT_GE(child, 0);
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(eventually([&] { return ctrl.Create(1000); }));
  ASSERT_EQ(ctrl.AllocateChannels(1), 0);
  ASSERT_EQ(ctrl.SetChannelId(0, "k"), 0);
  const size_t block = 4000, blocks = 10;
  for (size_t b = 0; b < blocks; ++b) {
    auto v = ramp(block, static_cast<float>(b * block));
    ASSERT_EQ(ctrl.PutData(0, static_cast<double>(b), block, v.data()), 0);
  }

  // Read beside the writer, without its lock, until the flush has come.
  // Each try runs in a child of its own that ends at once: the library
  // may keep what it allocated for a file read half written, and that is
  // not this program's leak.
  std::string path;
  auto flushed = [&] {
    if (path.empty()) {
      for (auto& e : std::filesystem::directory_iterator(recordingDir_)) path = e.path();
      if (path.empty()) return false;
    }
    const pid_t reader = ::fork();
    if (reader == 0) {
      H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // tries before the flush fail quietly
      hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
      H5Pset_file_locking(fapl, false, true);
      hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, fapl);
      _exit(file >= 0 && read_floats(file, "k").size() == blocks * block ? 0 : 1);
    }
    int status = 0;
    return reader > 0 && ::waitpid(reader, &status, 0) == reader && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(eventually(flushed));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // A file whose writer was killed opens in SWMR read mode.
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  EXPECT_EQ(read_floats(file, "k"), ramp(blocks * block, 0));
  H5Fclose(file);
}

// What the window sends when it attaches to a device that does not stream:
// each channel described, each enabled one primed with one value.
void register_like_the_window(CVelkServerCtrl& ctrl, int32_t channels) {
  const float zero = 0;
  // The index becomes part of both the name and the key, so any number of channels gets distinct
  // series.
  for (int32_t c = 0; c < channels; ++c) {
    ASSERT_EQ(ctrl.SetChannelParams(c, "Tarvo 1234 A" + std::to_string(c), "мВ", 25000, 10000,
                                    10000 / 2147483648.0f, 0.001f),
              0);
    ASSERT_EQ(ctrl.SetChannelId(c, "4d200000025_" + std::to_string(c)), 0);
    ASSERT_EQ(ctrl.SetChannelDevice(c, "Tarvo 1234"), 0);
    ASSERT_EQ(ctrl.SetChannelState(c, 2), 0);
    ASSERT_EQ(ctrl.PutData(c, 1700000000.0, 1, &zero), 0);
  }
}

// Chunks follow the data: a recording of a few values is a few kilobytes
// per channel, however many channels there are.
TEST_F(ServerTest, RecordingsOfFewValuesStaySmall) {
  struct Row {
    const char* name;
    int32_t channels;
    bool registered;  // described and primed as the window does
    uintmax_t most;   // bytes the file may take
  } rows[] = {
      {"attached, nothing sent", 56, false, 8 * 1024},
      {"the window attached, not streaming", 56, true, 56 * 4 * 1024},
      {"1024 channels, one value each", 1024, true, 1024 * 4 * 1024},
  };
  start_server();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CVelkServerCtrl ctrl;
    ASSERT_TRUE(ctrl.Create(1000));
    ASSERT_EQ(ctrl.AllocateChannels(row.channels), 0);
    if (row.registered) register_like_the_window(ctrl, row.channels);
    ASSERT_EQ(ctrl.ReleaseChannels(), 0);
  }
  stop_server();
  auto files = server_->files();
  ASSERT_EQ(files.size(), std::size(rows));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    uintmax_t size = std::filesystem::file_size(files[i]);
    std::printf("%s: %ju bytes\n", rows[i].name, size);
    EXPECT_LE(size, rows[i].most);
    hid_t file = H5Fopen(files[i].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    if (rows[i].registered) {
      for (int32_t c = 0; c < rows[i].channels; c += 111) {
        std::string key = "4d200000025_" + std::to_string(c);
        // The priming value is no sample: nothing is recorded of it.
        EXPECT_EQ(read_floats(file, key), std::vector<float>{}) << key;
        EXPECT_EQ(read_doubles(file, "blocks/" + key), (std::vector<double>{}));
        EXPECT_LE(chunk_rows(file, key), 64u);
      }
    }
    H5Fclose(file);
  }
}

// A series that began small moves to full chunks as it grows, with its
// values, block rows and description intact, however it grows.
TEST_F(ServerTest, GrowingSeriesMovesToLargerChunks) {
  struct Row {
    const char* name;
    std::vector<size_t> blocks;  // values per PutData
  } rows[] = {
      {"primed, then streamed", {1, 10000, 10000, 10000, 10000, 10000, 10000, 10000}},
      {"in steps", {1, 3, 60, 100, 900, 5000, 30000, 70000}},
      {"one block each time", {40000}},
  };
  start_server();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CVelkServerCtrl ctrl;
    ASSERT_TRUE(ctrl.Create(1000));
    ASSERT_EQ(ctrl.AllocateChannels(1), 0);
    ASSERT_EQ(ctrl.SetChannelParams(0, "Tarvo 1234 A1", "мВ", 25000, 10000, 1, 0.001f), 0);
    ASSERT_EQ(ctrl.SetChannelId(0, "k"), 0);
    size_t sent = 0;
    for (size_t b = 0; b < row.blocks.size(); ++b) {
      auto v = ramp(row.blocks[b], static_cast<float>(sent));
      ASSERT_EQ(ctrl.PutData(0, static_cast<double>(b), static_cast<int32_t>(v.size()), v.data()),
                0);
      sent += v.size();
      // Now and then a tick hands over what came so far.
      if (b % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ASSERT_EQ(ctrl.ReleaseChannels(), 0);
  }
  stop_server();
  auto files = server_->files();
  ASSERT_EQ(files.size(), std::size(rows));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    size_t total = 0;
    for (size_t n : rows[i].blocks) total += n;
    hid_t file = H5Fopen(files[i].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    EXPECT_EQ(read_floats(file, "k"), ramp(total, 0));
    std::vector<double> blocks = read_doubles(file, "blocks/k");
    ASSERT_EQ(blocks.size(), 2 * rows[i].blocks.size());
    size_t first = 0;
    for (size_t b = 0; b < rows[i].blocks.size(); ++b) {
      EXPECT_EQ(blocks[2 * b], static_cast<double>(first)) << b;
      EXPECT_EQ(blocks[2 * b + 1], static_cast<double>(b)) << b;
      first += rows[i].blocks[b];
    }
    // Each row ends far past one chunk: its series ends in full chunks.
    EXPECT_EQ(chunk_rows(file, "k"), kChunkValues);
    hid_t set = open_channel(file, "k");
    EXPECT_EQ(text_attribute(set, "long_name"), "Tarvo 1234 A1");
    H5Dclose(set);
    H5Fclose(file);
  }
}

// Killed at once after the attach, the server leaves a file that opens.
TEST_F(ServerTest, KilledRightAfterTheAttachLeavesAReadableFile) {
  const pid_t child = serve_in_child();
  ASSERT_GE(child, 0);
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(eventually([&] { return ctrl.Create(1000); }));
  ASSERT_EQ(ctrl.AllocateChannels(56), 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::string path;
  for (auto& e : std::filesystem::directory_iterator(recordingDir_)) path = e.path();
  ASSERT_FALSE(path.empty());
  // A file whose writer was killed opens in SWMR read mode.
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  EXPECT_EQ(text_attribute(file, "format"), "tarvo-recording");
  EXPECT_EQ(number_attribute(file, "format_version"), 2);
  H5Fclose(file);
}

// A disk that fills up while recording: the attach is told (-5), and the
// file closes cleanly, holding exactly the blocks written before the failure
// with their rows, and nothing that reads as values that never were.
TEST_F(ServerTest, FullDiskLeavesAConsistentFile) {
  struct Row {
    const char* name;
    bool tmpfs;  // a full small file system; otherwise a file-size limit
  } rows[] = {{"file-size limit", false}, {"full file system", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string disk = dir_ + "/disk-" + std::to_string(row.tmpfs);
    const std::string kept = dir_ + "/kept-" + std::to_string(row.tmpfs);
    std::filesystem::create_directory(disk);
    const std::string logPath = dir_ + "/server-" + std::to_string(row.tmpfs) + ".log";
    const size_t block = 10000;
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      end_with_parent();
      // The child is the server; the library's own complaints go to the log
      // as well.
      ::close(results[0]);
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      rlimit small{4 << 20, RLIM_INFINITY};
      bool ready = false;
      if (row.tmpfs) {
        ready = private_tmpfs(disk.c_str(), "size=4m");
      } else {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        ready = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
      }
      static DataServer* server = nullptr;
      DataServerOptions o = options();
      o.recordingDir = disk;
      o.log = stderr;
      o.secondLine = false;
      server = new DataServer(o);
      char state = !ready ? 's' : server->start() == 0 ? 'r' : 'f';
      [[maybe_unused]] ssize_t w = ::write(results[1], &state, 1);
      if (state != 'r') ::_exit(0);
      std::signal(SIGTERM, [](int) { server->stop(); });
      server->run();
      delete server;
      // What the server left, out of the child's own mount for a look.
      small.rlim_cur = RLIM_INFINITY;
      ::setrlimit(RLIMIT_FSIZE, &small);
      std::error_code ec;
      std::filesystem::copy(disk, kept, ec);
      ::_exit(ec ? 1 : 0);
    }
    ::close(results[1]);
    char state = 0;
    ASSERT_EQ(::read(results[0], &state, 1), 1);
    ::close(results[0]);
    if (state == 's') {
      ::waitpid(child, nullptr, 0);
      std::printf("skipped the row \"%s\": no private mount namespace here\n", row.name);
      continue;
    }
    ASSERT_EQ(state, 'r');

    CVelkServerCtrl ctrl;
    ASSERT_TRUE(ctrl.Create(1000));
    ASSERT_EQ(ctrl.AllocateChannels(2), 0);
    ASSERT_EQ(ctrl.SetChannelId(0, "a"), 0);
    ASSERT_EQ(ctrl.SetChannelId(1, "b"), 0);
    // 2 x 4 MB into a disk of 4 MiB; the refusal comes within a second.
    int32_t rc = 0;
    size_t blocks = 0;
    for (; blocks < 100 && rc == 0; ++blocks) {
      auto v = ramp(block, static_cast<float>(blocks * block));
      rc = ctrl.PutData(0, static_cast<double>(blocks), block, v.data());
      if (rc == 0) rc = ctrl.PutData(1, static_cast<double>(blocks), block, v.data());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rc, DATASERVER_ERR_RECORDING);
    EXPECT_EQ(ctrl.CheckServer(), DATASERVER_ERR_RECORDING);
    ctrl.DestroyWindow();
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    size_t said = 0;
    for (size_t at = log.find("cannot write"); at != std::string::npos;
         at = log.find("cannot write", at + 1))
      ++said;
    EXPECT_EQ(said, 1u) << log;
    EXPECT_EQ(log.find("HDF5"), std::string::npos) << log;
    EXPECT_EQ(log.find("infinite loop"), std::string::npos) << log;

    std::string path;
    for (auto& e : std::filesystem::directory_iterator(kept)) path = e.path();
    ASSERT_FALSE(path.empty());
    hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    size_t stored = 0;
    for (const char* key : {"a", "b"}) {
      SCOPED_TRACE(key);
      std::vector<float> values = read_floats(file, key);
      std::vector<double> block_rows = read_doubles(file, std::string("blocks/") + key);
      // Whole blocks, each with its row, and every value the one sent.
      EXPECT_EQ(values.size() % block, 0u);
      EXPECT_EQ(block_rows.size(), 2 * (values.size() / block));
      EXPECT_EQ(values, ramp(values.size(), 0));
      for (size_t r = 0; r < block_rows.size() / 2; ++r) {
        EXPECT_EQ(block_rows[2 * r], static_cast<double>(r * block));
        EXPECT_EQ(block_rows[2 * r + 1], static_cast<double>(r));
      }
      EXPECT_GT(values.size(), 0u);
      stored += values.size();
      // Whatever a chunk holds past the extent reads as no value.
      hid_t set = open_channel(file, key);
      hid_t dcpl = H5Dget_create_plist(set);
      H5D_fill_value_t defined;
      float fill = 0;
      EXPECT_GE(H5Pfill_value_defined(dcpl, &defined), 0);
      EXPECT_EQ(defined, H5D_FILL_VALUE_USER_DEFINED);
      EXPECT_GE(H5Pget_fill_value(dcpl, H5T_NATIVE_FLOAT, &fill), 0);
      EXPECT_TRUE(std::isnan(fill));
      H5Pclose(dcpl);
      H5Dclose(set);
    }
    // Most of the disk holds values: the server stops short by a reserve.
    EXPECT_GT(stored * sizeof(float), size_t{2} << 20);
    H5Fclose(file);
  }
}

namespace non_finite_time {

// A PutData whose time is no number, or infinite, is a bad call (-3); so
// are the calls of its block after it, and a block refused for another
// reason stops at them too: the file holds no row without a usable time.
TEST_F(ServerTest, BlocksWithoutAUsableTimeAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Call {
    int32_t channel;
    double time;
    int32_t count;  // -1: one more than sent
    int32_t result;
  } calls[] = {
      {0, 1.0, 100, 0},
      {1, 1.0, 100, 0},
      {2, 1.0, 100, 0},
      {0, nan, 100, DATASERVER_ERR_ARGS},
      {1, nan, 100, DATASERVER_ERR_ARGS},
      {2, nan, 100, DATASERVER_ERR_ARGS},
      // Refused for its count: the rest of its block, without a time,
      // follows the refusal.
      {0, nan, -1, DATASERVER_ERR_ARGS},
      {1, nan, 100, DATASERVER_ERR_ARGS},
      {0, inf, 100, DATASERVER_ERR_ARGS},
      {1, -inf, 100, DATASERVER_ERR_ARGS},
      {0, 2.0, 100, 0},
      {1, 2.0, 100, 0},
      {2, 2.0, 100, 0},
  };
  start_server();
  int fd = raw_connect(socket_path());
  ASSERT_GE(fd, 0);
  DispatchWriter w;
  uint32_t sequence = 0;
  // Sent ahead of their answers, as the window sends a block.
  std::vector<uint8_t> wire;
  auto add = [&](int32_t id, auto fill) {
    w.begin(DispatchKind::Call, id, ++sequence);
    fill();
    auto bytes = w.finish();
    wire.insert(wire.end(), bytes.begin(), bytes.end());
  };
  add(kDispatchAllocateChannels, [&] { w.add_long(3); });
  for (int32_t c = 0; c < 3; ++c)
    add(kDispatchSetChannelId, [&] {
      w.add_long(c);
      w.add_text("k" + std::to_string(c));
    });
  const std::vector<float> v = ramp(100, 0);
  for (const Call& call : calls)
    add(kDispatchPutData, [&] {
      w.add_long(call.channel);
      w.add_double(call.time);
      w.add_long(call.count < 0 ? 101 : call.count);
      w.add_float_array(v.data(), v.size());
    });
  ASSERT_TRUE(send_all(fd, wire.data(), wire.size()));
  std::vector<uint8_t> in;
  std::vector<int32_t> results;
  while (results.size() < sequence) {
    uint8_t buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    in.insert(in.end(), buf, buf + n);
    size_t size = 0;
    while (dispatch_frame_size(in, &size) == DISPATCH_FRAME_OK && in.size() >= size) {
      DispatchFrame f;
      ASSERT_EQ(dispatch_parse({in.data(), size}, &f), DISPATCH_FRAME_OK);
      results.push_back(f.values[0].l);
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
    }
  }
  ::close(fd);
  for (size_t i = 0; i < std::size(calls); ++i)
    EXPECT_EQ(results[4 + i], calls[i].result) << "PutData " << i;
  ASSERT_TRUE(eventually([&] { return server_->stats().clients == 0; }));
  stop_server();

  auto files = server_->files();
  ASSERT_EQ(files.size(), 1u);
  hid_t file = H5Fopen(files[0].c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  for (int32_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    const std::string key = "k" + std::to_string(c);
    EXPECT_EQ(read_floats(file, key).size(), 200u);
    EXPECT_EQ(read_doubles(file, "blocks/" + key), (std::vector<double>{0, 1.0, 100, 2.0}));
  }
  H5Fclose(file);
}

}  // namespace non_finite_time

namespace full_disk_attach {

// Attaches to a server whose disk is already full are refused (-5) and
// leave nothing of the library behind: no file open in it, and (in a build
// with LeakSanitizer) no memory. Run in a child with a full tmpfs of its own.
TEST_F(ServerTest, AttachesOnAFullDiskLeaveNothingBehind) {
  const std::string disk = dir_ + "/full";
  std::filesystem::create_directory(disk);
  int status = in_child([&] {
    if (!private_tmpfs(disk.c_str(), "size=256k")) return kChildSkipped;
    {
      std::ofstream fill(disk + "/fill", std::ios::binary);
      std::vector<char> block(4096, 0);
      while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
    }
    DataServerOptions o = options();
    o.recordingDir = disk;
    DataServer server(o);
    if (server.start() != 0) {
      std::fprintf(stderr, "start: %s\n", server.error().c_str());
      return 1;
    }
    std::thread serving([&] { server.run(); });
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
      CVelkServerCtrl ctrl;
      if (ctrl.Create(1000) && ctrl.AllocateChannels(4) == DATASERVER_ERR_RECORDING) ++refused;
    }
    server.stop();
    serving.join();
    if (refused != 20) return 2;
    if (H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) != 0) return 3;
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) return 4;
#endif
    return 0;
  });
  if (status == kChildSkipped) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 0);
}

}  // namespace full_disk_attach

namespace killed_streaming {

// A server killed outright while a client streams at the device's top rate
// (for one channel) leaves a file that holds all but about the last second
// of what was accepted, whose block table has a row only for blocks whose
// values are all in the file.
TEST_F(ServerTest, KilledWhileStreamingLosesAtMostTheLastSecond) {
  const pid_t child = serve_in_child();
  ASSERT_GE(child, 0);
  CVelkServerCtrl ctrl;
  ASSERT_TRUE(eventually([&] { return ctrl.Create(1000); }));
  ASSERT_EQ(ctrl.AllocateChannels(1), 0);
  ASSERT_EQ(ctrl.SetChannelId(0, "k"), 0);
  // 10 ms blocks at 400 kHz, as the window sends them, for 1.6 s.
  const size_t block = 4000;
  const auto begun = std::chrono::steady_clock::now();
  size_t sent = 0, sentASecondBefore = 0;
  while (std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(1600)) {
    auto v = ramp(block, static_cast<float>(sent * block));
    ASSERT_EQ(ctrl.PutData(0, static_cast<double>(sent), block, v.data()), 0);
    ++sent;
    if (std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(600))
      sentASecondBefore = sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::string path;
  for (auto& e : std::filesystem::directory_iterator(recordingDir_)) path = e.path();
  // A file whose writer was killed opens in SWMR read mode.
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  std::vector<float> values = read_floats(file, "k");
  std::vector<double> rows = read_doubles(file, "blocks/k");
  H5Fclose(file);
  std::printf("sent %zu blocks, the file holds %zu values and %zu rows\n", sent, values.size(),
              rows.size() / 2);
  EXPECT_GE(values.size(), sentASecondBefore * block);
  EXPECT_EQ(values, ramp(values.size(), 0));
  EXPECT_GE(rows.size() / 2, sentASecondBefore);
  for (size_t r = 0; r < rows.size() / 2; ++r) {
    EXPECT_EQ(rows[2 * r], static_cast<double>(r * block)) << r;
    EXPECT_EQ(rows[2 * r + 1], static_cast<double>(r)) << r;
  }
  EXPECT_LE(rows.size() / 2 * block, values.size());
}

}  // namespace killed_streaming

}  // namespace
