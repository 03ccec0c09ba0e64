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

#include <algorithm>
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

// Passed on by spawn(), so that tarvo-cli runs with the test's environment.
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
  // The feed is rebuilt only from settings that parsed; otherwise it is returned as constructed.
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
  // The spaces on both sides keep a word from matching inside a longer one. For "gaps", at is the
  // leading space, and at + 4 + 2 is the first character of the number.
  const size_t at = text.find(" " + word + " ");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + word.size() + 2);
}

// Gives each test a directory of its own and a simulator on 127.0.0.2. A test either calls run(),
// which waits for the program and returns its outcome, or spawn(), which returns at once so that
// the test can interfere midway, then reap the pid itself and read stderr with err().
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-record-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so pattern must be a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void start_simulator(SampleFormat format) {
    sim::Options options;
    options.address = "127.0.0.2";
    options.format = format;
    // A simulator still held from before is destroyed by this assignment, ahead of the new one's
    // start() on the same address.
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
    // Only stderr is redirected; stdout stays the test's own.
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // Set again on failure, because posix_spawn leaves the pid unspecified then.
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
      // On an error file_size returns the largest uintmax_t, which exceeds any limit, so ec has to
      // be checked as well; the file may not exist yet. 500 tries of 10 ms give about five
      // seconds.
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
  // 60 seconds is far longer than the test needs, so the lost link ends the recording and not the
  // time limit.
  const pid_t pid = spawn({"record", "127.0.0.2", "-o", file, "--seconds", "60"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(file_grows(file, 1 << 20));
  sim::Faults f;
  f.drop_after_bytes = 1;  // every connection closes at its next send
  simulator_->set_faults(f);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string text = err();
  // Exit code 2 is for trouble with the link; refused arguments give 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << text;
  EXPECT_NE(text.find("tarvo-cli: record: the link was lost during the recording: LINK_LOST_"),
            std::string::npos)
      << text;
  auto recorded = read_recording(file);
  ASSERT_EQ(recorded.size(), 56u);
  const ServerFeed feed = default_feed();
  for (const auto& [key, s] : recorded) {
    SCOPED_TRACE(key);
    // How much was saved depends on when the link dropped, so only some values are required, and
    // those must be right.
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
    // Checked after each row, since the rows share the name and a file left behind should be
    // blamed on the row that made it.
    EXPECT_FALSE(std::filesystem::exists(path("x.h5")));
  }
  // The refusal must come before the existing file is opened for truncation, so its text is
  // compared whole.
  std::ifstream in(path("taken.h5"));
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "not mine to overwrite");
}

namespace several_devices {

// Simulators on 127.0.0.2, .3, ... with serial numbers 1234, 1235, ...
std::vector<std::unique_ptr<Simulator>> start_simulators(size_t count, sim::StreamRoute route) {
  std::vector<std::unique_ptr<Simulator>> simulators;
  for (size_t i = 0; i < count; ++i) {
    sim::Options options;
    options.address = "127.0.0." + std::to_string(2 + i);
    options.route = route;
    options.conf = sim::default_conf();
    const std::string serial = "serial=\"" + std::to_string(1234 + i) + "\"";
    options.conf.replace(options.conf.find("serial=\"1234\""), serial.size(), serial);
    simulators.push_back(std::make_unique<Simulator>(options));
    EXPECT_EQ(simulators.back()->start(), 0);
  }
  return simulators;
}

std::vector<std::string> hosts_of(size_t count) {
  std::vector<std::string> hosts;
  for (size_t i = 0; i < count; ++i) hosts.push_back("127.0.0." + std::to_string(2 + i));
  return hosts;
}

// The summary line of host's part: the line that names it.
std::string line_of(const std::string& err, const std::string& file, const std::string& host) {
  const size_t at = err.find(file + " " + host + ": ");
  if (at == std::string::npos) return {};
  const size_t start = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
  return err.substr(start, err.find('\n', at) - start);
}

// Every device in a group of its own, every value the simulator's, the
// channels numbered on their device, the block times of all on the host's
// one clock: the streams start within a fraction of a second of each other.
TEST_F(RecordTest, SeveralDevicesGoIntoOneFileAGroupEach) {
  struct Row {
    const char* name;
    size_t devices;
    sim::StreamRoute route;
  } rows[] = {
      {"two devices, samples as datagrams on the shared port", 2, sim::StreamRoute::Datagram},
      {"four devices, samples on the second connection", 4, sim::StreamRoute::Second},
  };
  const ServerFeed feed = default_feed();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto simulators = start_simulators(row.devices, row.route);
    const std::string file = path(row.devices == 2 ? "two.h5" : "four.h5");
    std::vector<std::string> args = {"record"};
    const std::vector<std::string> hosts = hosts_of(row.devices);
    args.insert(args.end(), hosts.begin(), hosts.end());
    args.insert(args.end(), {"-o", file, "--seconds", "1.5", "--channels", "A,N4"});
    const ProgramOutcome got = run(args);
    simulators.clear();
    ASSERT_EQ(got.exit_code, 0) << got.err;
    const auto recorded = read_recording(file);
    ASSERT_EQ(recorded.size(), 5 * row.devices);
    std::vector<double> starts;
    for (size_t d = 0; d < row.devices; ++d) {
      SCOPED_TRACE(hosts[d]);
      const std::string line = line_of(got.err, file, hosts[d]);
      ASSERT_EQ(line.rfind("done " + file + " " + hosts[d] + ": ", 0), 0u) << got.err;
      EXPECT_EQ(figure(line, "gaps"), 0) << line;
      EXPECT_EQ(figure(line, "channels"), 5) << line;
      const auto serial = static_cast<uint32_t>(1234 + d);
      for (int32_t c : {0, 1, 2, 3, 55}) {
        const std::string key = ServerFeed::ChannelKey(serial, static_cast<uint32_t>(c));
        SCOPED_TRACE(key);
        ASSERT_EQ(recorded.count(key), 1u);
        const RecordedSeries& s = recorded.at(key);
        EXPECT_EQ(s.channel, c);
        EXPECT_EQ(s.device, "Tarvo " + std::to_string(serial));
        EXPECT_EQ(s.dataset.rfind("Tarvo_" + std::to_string(serial) + "/", 0), 0u) << s.dataset;
        EXPECT_EQ(static_cast<long long>(s.values.size()), figure(line, "frames"));
        EXPECT_GT(s.values.size(), 1.0 * feed.sampleRate);
        EXPECT_EQ(first_wrong_value(s, feed, SampleFormat::I4), "");
        // No frame left out.
        EXPECT_EQ(s.frames().back() + 1, s.values.size());
        ASSERT_FALSE(s.times.empty());
      }
      starts.push_back(
          static_cast<double>(recorded.at(ServerFeed::ChannelKey(serial, 0)).times[0]) / 1e9);
    }
    const auto [first, last] = std::minmax_element(starts.begin(), starts.end());
    EXPECT_LT(*last - *first, 0.25);
  }
}

// One device lost midway ends its part alone: the others record on to the
// end, and the exit code and a line name the lost one.
TEST_F(RecordTest, ALostDeviceEndsOnlyItsPart) {
  // On the second connection: the fault ends it at the stream's next send.
  auto simulators = start_simulators(2, sim::StreamRoute::Second);
  const std::string file = path("lost.h5");
  const pid_t pid = spawn({"record", "127.0.0.2", "127.0.0.3", "-o", file, "--seconds", "2"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(file_grows(file, 1 << 20));
  sim::Faults f;
  f.drop_after_bytes = 1;  // every connection closes at its next send
  simulators[1]->set_faults(f);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  simulators.clear();
  const std::string text = err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << text;
  EXPECT_NE(text.find("tarvo-cli: record: the link to 127.0.0.3 was lost during the recording: "
                      "LINK_LOST_"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("the link to 127.0.0.2 was lost"), std::string::npos) << text;
  const std::string kept = line_of(text, file, "127.0.0.2");
  const std::string lost = line_of(text, file, "127.0.0.3");
  EXPECT_EQ(kept.rfind("done ", 0), 0u) << text;
  EXPECT_EQ(lost.rfind("stopped ", 0), 0u) << text;
  const auto recorded = read_recording(file);
  ASSERT_EQ(recorded.size(), 112u);
  const ServerFeed feed = default_feed();
  const size_t whole = recorded.at(ServerFeed::ChannelKey(1234, 0)).values.size();
  const size_t part = recorded.at(ServerFeed::ChannelKey(1235, 0)).values.size();
  EXPECT_EQ(static_cast<long long>(whole), figure(kept, "frames"));
  EXPECT_EQ(static_cast<long long>(part), figure(lost, "frames"));
  EXPECT_GT(whole, 1.5 * feed.sampleRate);
  EXPECT_GT(part, 0u);
  EXPECT_LT(part, whole);
  for (const auto& [key, s] : recorded) {
    SCOPED_TRACE(key);
    EXPECT_EQ(first_wrong_value(s, feed, SampleFormat::I4), "");
  }
}

TEST_F(RecordTest, TheSameDeviceTwiceIsRefused) {
  const ProgramOutcome got =
      run({"record", "127.0.0.2", "127.0.0.3", "127.0.0.2", "-o", path("x.h5")});
  EXPECT_EQ(got.exit_code, 1) << got.err;
  EXPECT_NE(got.err.find("127.0.0.2 is given twice"), std::string::npos) << got.err;
  EXPECT_FALSE(std::filesystem::exists(path("x.h5")));
}

}  // namespace several_devices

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
