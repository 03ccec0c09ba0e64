// tarvo-cli record as a subprocess against an in-process simulator: the file
// it leaves, read back with HDF5 and checked value by value against the
// simulator's signal, after its time, Ctrl-C and a lost link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "bridge/server_feed.h"
#include "program_run.h"
#include "recording_read.h"
#include "settings/settings.h"
#include "sim/simulator.h"

using tarvo::bridge::ServerFeed;
using tarvo::settings::DeviceSettings;
using tarvo::settings::ReadSettingsDocument;
using tarvo::settings::ServerChannel;
using tarvo::settings::SettingsResult;
using tarvo::settings::Utf8FromWide;

extern char** environ;

namespace tarvo::record_test {
namespace {

using sim::SampleFormat;
using sim::Simulator;
using testing::ProgramOutcome;
using testing::read_recording;
using testing::RecordedSeries;

// The channel table the window would build from the simulator's conf.xml.
ServerFeed default_feed() {
  pugi::xml_document document;
  DeviceSettings settings;
  uint32_t serial = 0;
  ServerFeed feed;
  if (ReadSettingsDocument(document, sim::default_conf(), "127.0.0.2", settings, serial) ==
      SettingsResult::Ok)
    feed.Rebuild(settings, serial);
  return feed;
}

// The first value of s that is not the simulator's for its channel and
// frame (test signal off); empty when all are.
std::string first_wrong_value(const RecordedSeries& s, const ServerFeed& feed,
                              SampleFormat format) {
  const float scale = feed.serverChannels[static_cast<size_t>(s.channel)].sensitivity;
  const auto rate = static_cast<uint32_t>(std::lround(feed.sampleRate));
  const std::vector<uint64_t> frames = s.frames();
  for (size_t v = 0; v < s.values.size(); ++v) {
    const float want =
        static_cast<float>(sim::expected_value(static_cast<uint32_t>(s.channel), frames[v], rate,
                                               sim::TestMode::Off, format)) *
        scale;
    if (s.values[v] != want)
      return "value " + std::to_string(v) + " (frame " + std::to_string(frames[v]) + ") is " +
             std::to_string(s.values[v]) + ", not " + std::to_string(want);
  }
  return {};
}

// The number after word in text, -1 when it is not there.
long long figure(const std::string& text, const std::string& word) {
  const size_t at = text.find(" " + word + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + word.size() + 2);
}

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-record-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void start_simulator(SampleFormat format) {
    sim::Options options;
    options.address = "127.0.0.2";
    options.format = format;
    simulator_ = std::make_unique<Simulator>(options);
    ASSERT_EQ(simulator_->start(), 0);
  }
  ProgramOutcome run(const std::vector<std::string>& args) {
    return testing::run_program(TARVO_CLI, args, dir_);
  }
  // Starts tarvo-cli with args, stderr into the file err; its pid.
  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> words = args;
    words.insert(words.begin(), TARVO_CLI);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, TARVO_CLI, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  std::string err() const {
    std::ifstream in(dir_ + "/err");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits until the recording has values on the disk.
  bool file_grows(const std::string& path, uintmax_t bytes) const {
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (std::filesystem::file_size(path, ec) > bytes && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::string dir_;
  std::unique_ptr<Simulator> simulator_;
};

TEST_F(RecordTest, RecordsEveryValueWithTheWindowsDescription) {
  struct Row {
    const char* name;
    SampleFormat format;
    std::vector<std::string> extra;
    std::vector<int32_t> channels;  // recorded
    bool gap;                       // the stream hangs for a moment midway
  } rows[] = {
      {"every channel, I4", SampleFormat::I4, {}, {}, false},
      {"some channels, I3, across a gap",
       SampleFormat::I3,
       {"--channels", "0,B2,N"},
       {0, 5, 52, 53, 54, 55},
       true},
  };
  const ServerFeed feed = default_feed();
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.channels.empty())
      for (int32_t c = 0; c < 56; ++c) row.channels.push_back(c);
    start_simulator(row.format);
    const std::string file = path(row.gap ? "gap.h5" : "all.h5");
    std::vector<std::string> args = {"record", "127.0.0.2", "-o", file, "--seconds", "1.5"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    std::thread hang;
    if (row.gap)
      hang = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        sim::Faults f;
        f.mute_stream = true;
        simulator_->set_faults(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        simulator_->set_faults(sim::Faults{});
      });
    const double before =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const ProgramOutcome got = run(args);
    if (hang.joinable()) hang.join();
    simulator_.reset();
    ASSERT_EQ(got.exit_code, 0) << got.err;
    // Not a terminal: no progress line, only the summary.
    EXPECT_EQ(got.err.find('\r'), std::string::npos) << got.err;
    EXPECT_EQ(got.err.rfind("done " + file + ": ", 0), 0u) << got.err;
    const long long gaps = figure(got.err, "gaps");
    EXPECT_EQ(gaps > 0, row.gap) << got.err;
    EXPECT_EQ(figure(got.err, "channels"), static_cast<long long>(row.channels.size()));

    auto recorded = read_recording(file);
    ASSERT_EQ(recorded.size(), row.channels.size());
    for (int32_t c : row.channels) {
      const std::string key = ServerFeed::ChannelKey(1234, static_cast<uint32_t>(c));
      SCOPED_TRACE(key);
      ASSERT_EQ(recorded.count(key), 1u);
      const RecordedSeries& s = recorded.at(key);
      const ServerChannel& want = feed.serverChannels[static_cast<size_t>(c)];
      EXPECT_EQ(s.channel, c);
      EXPECT_EQ(s.name, Utf8FromWide(want.name));
      EXPECT_EQ(s.unit, "mV");
      EXPECT_EQ(s.device, "Tarvo 1234");
      EXPECT_EQ(s.key, key);
      EXPECT_EQ(s.state, 2);
      EXPECT_EQ(s.samplingFrequency, feed.sampleRate);
      EXPECT_FLOAT_EQ(static_cast<float>(s.level), want.level);
      EXPECT_FLOAT_EQ(static_cast<float>(s.resolution), want.level / 2147483648.0f);
      // About the time asked for, every frame in its place.
      EXPECT_EQ(static_cast<long long>(s.values.size()), figure(got.err, "frames"));
      EXPECT_GT(s.values.size(), 1.0 * feed.sampleRate);
      EXPECT_EQ(first_wrong_value(s, feed, row.format), "");
      // Block times: the wall clock of the stream, rising.
      ASSERT_GE(s.blocks.size(), 2u);
      EXPECT_EQ(s.firstTimeStamp, s.blocks[1]);
      EXPECT_GT(s.blocks[1], before);
      EXPECT_LT(s.blocks[1], before + 5);
      for (size_t r = 2; r < s.blocks.size(); r += 2) {
        EXPECT_GT(s.blocks[r], s.blocks[r - 2]);
        EXPECT_GT(s.blocks[r + 1], s.blocks[r - 1]);
      }
      // Past the gap the frames jump: the values lost are not closed up.
      const std::vector<uint64_t> frames = s.frames();
      EXPECT_EQ(frames.back() + 1 > s.values.size(), row.gap);
    }
  }
}

TEST_F(RecordTest, CtrlCClosesTheFileWhole) {
  start_simulator(SampleFormat::I4);
  const std::string file = path("c.h5");
  const pid_t pid = spawn({"record", "127.0.0.2", "-o", file});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(file_grows(file, 1 << 20));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err();
  EXPECT_TRUE(
      simulator_->wait([](const auto& s) { return !s.stream.running; }, std::chrono::seconds(5)));
  const std::string text = err();
  EXPECT_EQ(text.rfind("stopped " + file + ": ", 0), 0u) << text;
  auto recorded = read_recording(file);
  ASSERT_EQ(recorded.size(), 56u);
  const ServerFeed feed = default_feed();
  for (const auto& [key, s] : recorded) {
    SCOPED_TRACE(key);
    EXPECT_EQ(static_cast<long long>(s.values.size()), figure(text, "frames"));
    EXPECT_EQ(first_wrong_value(s, feed, SampleFormat::I4), "");
  }
}

TEST_F(RecordTest, LostLinkKeepsWhatCameAndFails) {
  start_simulator(SampleFormat::I4);
  const std::string file = path("l.h5");
  const pid_t pid = spawn({"record", "127.0.0.2", "-o", file, "--seconds", "60"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(file_grows(file, 1 << 20));
  sim::Faults f;
  f.drop_after_bytes = 1;  // every connection closes at its next send
  simulator_->set_faults(f);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string text = err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << text;
  EXPECT_NE(text.find("tarvo-cli: record: the link was lost during the recording: LINK_LOST_"),
            std::string::npos)
      << text;
  auto recorded = read_recording(file);
  ASSERT_EQ(recorded.size(), 56u);
  const ServerFeed feed = default_feed();
  for (const auto& [key, s] : recorded) {
    SCOPED_TRACE(key);
    EXPECT_GT(s.values.size(), 0u);
    EXPECT_EQ(first_wrong_value(s, feed, SampleFormat::I4), "");
  }
}

TEST_F(RecordTest, Refusals) {
  start_simulator(SampleFormat::I4);
  std::ofstream(path("taken.h5")) << "not mine to overwrite";
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } rows[] = {
      {{"record", "127.0.0.2", "-o", path("taken.h5"), "--seconds", "1"}, 1, "File exists"},
      {{"record", "127.0.0.2", "-o", path("x.h5"), "--channels", "0-56"}, 1, "--channels"},
      {{"record", "127.0.0.2", "-o", path("x.h5"), "--channels", "A5"}, 1, "no channel name"},
      {{"record", "127.0.0.2", "-o", path("x.h5"), "--channels", "3,,4"}, 1, "an empty item"},
      {{"record", "127.0.0.2", "-o", path("x.h5"), "--seconds", "0"}, 1, "--seconds"},
      {{"record", "127.0.0.9", "-o", path("x.h5"), "--seconds", "1"}, 2, "ECONNREFUSED"},
      {{"record", "127.0.0.2", "--seconds", "1"}, 1, "--output"},
  };
  for (const Row& row : rows) {
    std::string name;
    for (const std::string& a : row.args) name += a + " ";
    SCOPED_TRACE(name);
    const ProgramOutcome got = run(row.args);
    EXPECT_EQ(got.exit_code, row.exit_code) << got.err;
    EXPECT_NE(got.err.find(row.message), std::string::npos) << got.err;
    EXPECT_FALSE(std::filesystem::exists(path("x.h5")));
  }
  std::ifstream in(path("taken.h5"));
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "not mine to overwrite");
}

namespace full_disk {

// A disk that fills while recording: the failure is said, the summary
// counts the values the file holds (not those taken from the link), the
// file closes whole, and the library is left with nothing open at exit.
// Runs tarvo-cli in a mount namespace of its own with a small tmpfs.
TEST_F(RecordTest, FullDiskIsSaidAndTheSummaryCountsTheFile) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  start_simulator(SampleFormat::I4);
  const std::string disk = path("disk");
  std::filesystem::create_directory(disk);
  const std::string script = "mount -t tmpfs -o size=8m tmpfs '" + disk + "' || exit 77; '" +
                             TARVO_CLI + "' record 127.0.0.2 -o '" + disk +
                             "/r.h5' --seconds 10; rc=$?; cp '" + disk + "/r.h5' '" +
                             path("kept.h5") + "'; exit $rc";
  const ProgramOutcome got =
      testing::run_program("/usr/bin/unshare", {"-m", "sh", "-c", script}, dir_);
  if (got.exit_code == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(got.exit_code, 1) << got.err;
  EXPECT_NE(got.err.find("the disk is full"), std::string::npos) << got.err;
  EXPECT_EQ(got.err.find("HDF5"), std::string::npos) << got.err;
  EXPECT_EQ(got.err.find("LeakSanitizer"), std::string::npos) << got.err;
  auto recorded = read_recording(path("kept.h5"));
  ASSERT_EQ(recorded.size(), 56u);
  long long held = 0;
  for (const auto& [key, s] : recorded) {
    SCOPED_TRACE(key);
    held += static_cast<long long>(s.values.size());
    // Every row describes values the file holds.
    for (size_t r = 0; r < s.blocks.size(); r += 2)
      EXPECT_LT(s.blocks[r], static_cast<double>(s.values.size()));
  }
  EXPECT_GT(held, 0);
  // "... 0.6 s, 560000 values, ...": the values the file holds.
  EXPECT_EQ(figure(got.err, "s,"), held) << got.err;
  // Its threads end before the directory goes (a descriptor it closed is
  // then no longer one it may still be using).
  simulator_.reset();
}

}  // namespace full_disk

namespace killed {

// Killed outright 1.7 s into the recording (which flushes twice a second),
// tarvo-cli leaves a file that holds all but about the last second of the
// stream, every value the simulator's, and block tables that describe
// only values the file holds.
TEST_F(RecordTest, SigkillLosesAtMostTheLastSecond) {
  start_simulator(SampleFormat::I4);
  const std::string file = path("k.h5");
  const pid_t pid = spawn({"record", "127.0.0.2", "-o", file, "--seconds", "60"});
  ASSERT_GT(pid, 0);
  // The stream starts once the file is made.
  ASSERT_TRUE(file_grows(file, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  auto recorded = read_recording(file);
  ASSERT_EQ(recorded.size(), 56u);
  const ServerFeed feed = default_feed();
  for (const auto& [key, s] : recorded) {
    SCOPED_TRACE(key);
    EXPECT_GE(static_cast<double>(s.values.size()), 0.5 * feed.sampleRate);
    EXPECT_EQ(first_wrong_value(s, feed, SampleFormat::I4), "");
    ASSERT_FALSE(s.blocks.empty());
    for (size_t r = 0; r < s.blocks.size(); r += 2) {
      EXPECT_LT(s.blocks[r], static_cast<double>(s.values.size())) << "row " << r / 2;
      EXPECT_TRUE(std::isfinite(s.blocks[r + 1])) << "row " << r / 2;
    }
  }
  simulator_.reset();
}

}  // namespace killed

}  // namespace
}  // namespace tarvo::record_test
