// tarvo-cli's link commands as a subprocess against an in-process simulator:
// exit codes, stdout and stderr.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../link/fake_device.h"
#include "link_client.h"
#include "program_run.h"
#include "sim/simulator.h"
#include "udp_port.h"

namespace tarvo {
namespace {

using sim::SampleFormat;
using sim::Simulator;
using testing::StdoutTo;

using Outcome = testing::ProgramOutcome;

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string, not an error.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds the trace label of a table row, each argument followed by a blank; a row without
// arguments gives an empty label.
std::string joined(const std::vector<std::string>& args) {
  std::string name;
  for (const std::string& arg : args) name += arg + " ";
  return name;
}

// Gives each test its own temporary directory and two running simulators, one that serves and one
// that refuses. A test starts the program through run() and then checks two sides: the outcome of
// the process, and what the simulator in this process holds or has seen.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tarvo-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    sim::Options options;
    options.address = "127.0.0.2";
    simulator_ = std::make_unique<Simulator>(options);
    ASSERT_EQ(simulator_->start(), 0);
    // The second simulator differs from the first in its address and the refusal only. It needs an
    // address of its own because both run at the same time.
    options.address = "127.0.0.3";
    options.faults.refuse = true;
    refusing_ = std::make_unique<Simulator>(options);
    ASSERT_EQ(refusing_->start(), 0);
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first. Names a test did not create
    // merely make remove fail, which is ignored. A test that writes a file under a new name has to
    // add it here.
    for (const char* name : {"file", "edits.json", "subdir"}) std::remove(path(name).c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  // Runs tarvo-cli with args; stdout into a file of its own unless told.
  Outcome run(const std::vector<std::string>& args, StdoutTo stdout_to = StdoutTo::File) {
    return testing::run_program(TARVO_CLI, args, dir_, stdout_to);
  }

  std::string dir_;
  // The device most tests talk to. Tests change its faults while it runs and ask it for files,
  // test modes and stream state.
  std::unique_ptr<Simulator> simulator_;
  // Answers as a device that turns clients away, for the LINK_ERR_REFUSED rows.
  std::unique_ptr<Simulator> refusing_;
};

// Follows one file through its life: read to stdout, read into a file, stored under another name,
// read back and deleted. The steps build on each other, so their order matters.
TEST_F(CliTest, FileCommands) {
  Outcome got = run({"get-conf", "127.0.0.2"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, sim::default_conf());

  got = run({"get-conf", "127.0.0.2", "-o", path("file")});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  // With -o the content goes into the file alone, and stdout stays empty.
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(read_all(path("file")), sim::default_conf());

  // The stream is a temporary that closes at the end of this statement, so all 1500 bytes are on
  // disk before the program reads them.
  std::ofstream(path("file"), std::ios::binary) << std::string(1500, 'x');
  got = run({"put-conf", "127.0.0.2", path("file"), "--name", "big.xml"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(simulator_->file("big.xml"), std::string(1500, 'x'));

  got = run({"get-conf", "127.0.0.2", "--name", "big.xml"});
  EXPECT_EQ(got.out, std::string(1500, 'x'));

  got = run({"delete-file", "127.0.0.2", "big.xml"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  // file() gives an empty optional for a name the simulator does not hold, so this shows that the
  // file is gone and not just emptied.
  EXPECT_FALSE(simulator_->file("big.xml"));
}

// A conf.xml that would cut the device off never reaches it, unless forced;
// nor does one larger than any conf.xml. Other files go as they are.
TEST_F(CliTest, PutConfChecksTheSettingsFile) {
  // The content before any command, kept to show later that a refused upload left the device's
  // file as it was.
  const std::string held = *simulator_->file("conf.xml");
  std::string multicast = held;
  const std::string from = "addr=\"192.168.1.100\"";
  // Just the address attribute is swapped, so the multicast address is the one reason to refuse
  // the file.
  multicast.replace(multicast.find(from), from.size(), "addr=\"224.1.1.1\"");
  std::ofstream(path("file"), std::ios::binary) << multicast;
  Outcome got = run({"put-conf", "127.0.0.2", path("file")});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_NE(got.err.find("address \"224.1.1.1\" is not"), std::string::npos) << got.err;
  EXPECT_NE(got.err.find("--force"), std::string::npos) << got.err;
  EXPECT_EQ(simulator_->file("conf.xml"), held);

  // The same bytes pass under another name without --force: the check applies to conf.xml and not
  // to the content as such.
  got = run({"put-conf", "127.0.0.2", path("file"), "--name", "copy.xml"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  got = run({"put-conf", "127.0.0.2", path("file"), "--force"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(simulator_->file("conf.xml"), multicast);

  // This source never ends, so the program has to stop reading by itself once the limit is passed.
  // --force lifts the address check but not the size limit.
  got = run({"put-conf", "127.0.0.2", "/dev/zero", "--force"});
  EXPECT_EQ(got.exit_code, 1);
  EXPECT_NE(got.err.find("larger than 1048576 bytes"), std::string::npos) << got.err;
  EXPECT_EQ(simulator_->file("conf.xml"), multicast);
}

// With the link's UDP port taken, the refusal names who holds it.
TEST_F(CliTest, APortTakenNamesItsHolder) {
  // Declared outside the block so that it outlives the socket: the port is held just for the run
  // and is free again before the checks.
  Outcome got;
  {
    // Binding to the wildcard address takes the port for every local address, whichever one the
    // program would use.
    const testing::BoundUdpPort held("0.0.0.0", LINK_DATAGRAM_PORT);
    ASSERT_TRUE(held.bound());
    got = run({"get-conf", "127.0.0.2"});
  }
  EXPECT_EQ(got.exit_code, 2);
  EXPECT_NE(got.err.find("EADDRINUSE"), std::string::npos) << got.err;
  EXPECT_NE(got.err.find("UDP port 1832 is held by "), std::string::npos) << got.err;
  // The socket belongs to the test process, so the holder to be named is this pid and not that of
  // the program.
  EXPECT_NE(got.err.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << got.err;
  EXPECT_NE(got.err.find("one computer runs one client per port"), std::string::npos) << got.err;
  // Exactly one line break: the whole refusal is a single line.
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
}

TEST_F(CliTest, QueryPrintsTheReply) {
  const Outcome got = run({"query", "127.0.0.2", "test.3 neg"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "ok\n");
  // The reply alone would not prove that the command did anything; the simulator's own state does.
  EXPECT_EQ(simulator_->test_mode(3), sim::TestMode::Negative);
}

// The rows pin down the exit codes: 3 when the device refuses, 2 when there is no connection or
// the host is not an address, and 1 for a wrong command line or an unreadable local file.
TEST_F(CliTest, Failures) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    // An empty message is found at position 0 of any text, so such rows check the exit code alone.
    std::string message;  // part of stderr
  };
  const Row rows[] = {
      {{"get-conf", "127.0.0.2", "--name", "none"},
       3,
       "the device refused the transfer: result " + std::to_string(sim::kFileMissing) +
           " (no such file)"},
      {{"delete-file", "127.0.0.2", "none"}, 3, "result 2 (no such file)"},
      {{"get-conf", "127.0.0.3"}, 3, "LINK_ERR_REFUSED (-7)"},
      {{"query", "127.0.0.3", "test off"}, 3, "LINK_ERR_REFUSED (-7)"},
      {{"put-conf", "127.0.0.3", TARVO_DEFAULT_CONF}, 3, "LINK_ERR_REFUSED (-7)"},
      {{"query", "127.0.0.9", "test off"}, 2, "cannot connect to 127.0.0.9: ECONNREFUSED"},
      {{"stream", "127.0.0.9"}, 2, "ECONNREFUSED"},
      {{"get-conf", "127.0.0."}, 2, "127.0.0. is not a dotted-decimal IPv4 address"},
      {{"get-conf", "localhost"}, 2, "not a dotted-decimal IPv4 address"},
      {{"put-conf", "127.0.0.2", "/nonexistent/conf.xml"}, 1, ""},
      {{"stream", "127.0.0.2", "--seconds", "0"}, 1, ""},
      {{"query", "127.0.0.2"}, 1, ""},
      {{"get-conf"}, 1, ""},
      {{}, 1, "A subcommand is required"},
      {{"frobnicate"}, 1, "unknown command \"frobnicate\""},
      {{"get-config", "127.0.0.2"}, 1, "unknown command \"get-config\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.args));
    const Outcome got = run(row.args);
    EXPECT_EQ(got.exit_code, row.exit_code) << got.err;
    EXPECT_NE(got.err.find(row.message), std::string::npos) << got.err;
    // Stdout has to be empty for codes 2 and 3 only; rows with code 1 are not held to that.
    if (row.exit_code != 1) {
      EXPECT_EQ(got.out, "");
    }
  }
}

TEST_F(CliTest, HelpOnEveryCommand) {
  for (const char* command : {"get-conf", "put-conf", "delete-file", "query", "stream"}) {
    SCOPED_TRACE(command);
    const Outcome got = run({command, "--help"});
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_NE(got.out.find(command), std::string::npos);
    EXPECT_NE(got.out.find("HOST"), std::string::npos);
  }
  // Kept out of the loop because the check here is another one: the option's range and its default
  // of 3 instead of a HOST argument.
  const Outcome got = run({"discover", "--help"});
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_NE(got.out.find("--seconds FLOAT:from 0 to 86400=3"), std::string::npos) << got.out;
}

// "SEQUENCE STAMP COUNT V0 V1 ..." per block, then the summary on stderr.
TEST_F(CliTest, StreamPrintsBlocksAndSummary) {
  const Outcome got = run({"stream", "127.0.0.2", "--blocks", "3", "--print"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  std::istringstream lines(got.out);
  std::vector<testing::Block> blocks;
  // One line is one block. The count comes before the values, and the values are then read until
  // the line has no more, so a count that disagrees with the line shows up.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    testing::Block block{};
    std::size_t count = 0;
    fields >> block.sequence >> block.stamp >> count;
    for (int32_t value; fields >> value;) block.values.push_back(value);
    EXPECT_EQ(block.values.size(), count);
    blocks.push_back(std::move(block));
  }
  ASSERT_EQ(blocks.size(), 3u);
  // The channel numbers 0 to 55 in order, which is what check_blocks expects to find in the values
  // at a rate of 25000.
  std::vector<uint32_t> all(56);
  for (uint32_t i = 0; i < 56; ++i) all[i] = i;
  testing::ModuleModes modes{};
  EXPECT_EQ(testing::check_blocks(blocks, SampleFormat::I4, 25000, all, modes), "");

  // The summary alternates word and number. gaps starts at 1, so a line that ends before its
  // number cannot pass as one without gaps.
  std::istringstream summary(got.err);
  std::string blocks_word, values_word, rate_word, gaps_word;
  uint64_t block_count = 0, values = 0, gaps = 1;
  double rate = 0;
  summary >> blocks_word >> block_count >> values_word >> values >> rate_word >> rate >>
      gaps_word >> gaps;
  // The four words are joined so that one comparison covers both their spelling and their order.
  EXPECT_EQ(blocks_word + values_word + rate_word + gaps_word, "blocksvaluesvalues/sgaps");
  EXPECT_EQ(block_count, 3u);
  // Each block carries the values of one full message, so three blocks give three times that
  // number.
  EXPECT_EQ(values, 3u * sim::values_per_message(SampleFormat::I4));
  EXPECT_GT(rate, 0.0);
  EXPECT_EQ(gaps, 0u);
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1);
}

// Several devices at once: each printed block starts with its device's
// address, every block of each checks against the signal, and each device
// has its summary line.
TEST_F(CliTest, StreamTakesSeveralDevicesAtOnce) {
  // The second device sends its samples by datagram while the first keeps the default route, so
  // both ways run in one process at once.
  sim::Options options;
  options.address = "127.0.0.5";
  options.route = sim::StreamRoute::Datagram;
  Simulator by_datagram(options);
  ASSERT_EQ(by_datagram.start(), 0);
  const Outcome got = run({"stream", "127.0.0.2", "127.0.0.5", "--blocks", "3", "--print"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  // Keyed by the address at the start of each line, because lines of the two devices may come in
  // any order between each other.
  std::map<std::string, std::vector<testing::Block>> blocks;
  std::istringstream lines(got.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string host;
    testing::Block block{};
    std::size_t count = 0;
    fields >> host >> block.sequence >> block.stamp >> count;
    for (int32_t value; fields >> value;) block.values.push_back(value);
    EXPECT_EQ(block.values.size(), count);
    blocks[host].push_back(std::move(block));
  }
  std::vector<uint32_t> all(56);
  for (uint32_t i = 0; i < 56; ++i) all[i] = i;
  testing::ModuleModes modes{};
  for (const char* host : {"127.0.0.2", "127.0.0.5"}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(blocks[host].size(), 3u);
    EXPECT_EQ(testing::check_blocks(blocks[host], SampleFormat::I4, 25000, all, modes), "");
    const std::string summary = std::string(host) + ": blocks 3 values " +
                                std::to_string(3 * sim::values_per_message(SampleFormat::I4));
    EXPECT_NE(got.err.find(summary), std::string::npos) << got.err;
  }
  // Both addresses have entries by now, so a size of 2 means that no line began with anything
  // else.
  EXPECT_EQ(blocks.size(), 2u);
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 2);
}

TEST_F(CliTest, StreamStopsAfterSeconds) {
  const Outcome got = run({"stream", "127.0.0.2", "--seconds", "0.5"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "");
  uint64_t values = 0;
  // %*u reads the block count without storing it, and such a conversion is not counted, so a full
  // match returns 1.
  ASSERT_EQ(std::sscanf(got.err.c_str(), "blocks %*u values %lu", &values), 1) << got.err;
  EXPECT_GT(values, 0u);
  // The time limit falls between messages: the total is a multiple of one message's values, never
  // a part of one.
  EXPECT_EQ(values % sim::values_per_message(SampleFormat::I4), 0u);
  // The simulator may notice the end a moment after the program has exited, so the test waits for
  // it, for at most 10 seconds.
  EXPECT_TRUE(
      simulator_->wait([](const auto& s) { return !s.stream.running; }, std::chrono::seconds(10)));
}

// get-conf with -o writes a file of any size: no bound of a settings file
// there (the device's file is 2 MiB and a byte).
TEST_F(CliTest, GetConfToAFileTakesAnySize) {
  // Static because the script below captures nothing and std::min takes its arguments by
  // reference, for which the constants need storage of their own.
  static constexpr size_t kBlock = 2048;
  static constexpr size_t kSize = (size_t{2} << 20) + 1;
  FakeDevice device("127.0.0.6");
  device.set_script([](FakeDevice& d, const DeviceMessage& m) {
    // Only the request to read a file is answered here; other messages pass without a reply from
    // this script.
    if (m.header.code != tarvo::link::wire::kFO) return;
    for (size_t at = 0; at < kSize; at += kBlock) {
      // 2097153 bytes make 1024 full blocks and a last one of a single byte. Each block is filled
      // with its number modulo 256, so block 256 starts again at 0 and neighbouring blocks always
      // differ.
      const std::vector<uint8_t> block(std::min(kBlock, kSize - at),
                                       static_cast<uint8_t>(at / kBlock));
      d.send_command(file_data(m.header.id, static_cast<uint32_t>(at), block));
    }
    // The result comes after the last data message and ends the transfer; 0 stands for success.
    d.send_command(file_result(m.header.id, 0));
  });
  const Outcome got = run({"get-conf", "127.0.0.6", "--name", "big.bin", "-o", path("file")});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  std::ifstream in(path("file"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), kSize);
  // One byte per block is enough to catch a lost or swapped neighbour, as the size has been
  // checked before.
  for (size_t at = 0; at < kSize; at += kBlock)
    ASSERT_EQ(static_cast<uint8_t>(bytes[at]), static_cast<uint8_t>(at / kBlock)) << at;
}

// A device that takes the start and sends no sample message (every channel
// off, say) is no lost link: the stream runs for the time asked, empty.
TEST_F(CliTest, StreamWithoutSampleMessagesRunsItsTime) {
  FakeDevice quiet("127.0.0.6");
  // Taken before the program starts, so its start-up counts too. That is harmless for a lower
  // bound, and no upper bound is set.
  const auto start = std::chrono::steady_clock::now();
  const Outcome got = run({"stream", "127.0.0.6", "--seconds", "1.5"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.err.find("lost"), std::string::npos) << got.err;
  // rfind with position 0 can match only at the very start, which makes this a test for a prefix.
  EXPECT_EQ(got.err.rfind("blocks 0 values 0", 0), 0u) << got.err;
}

// The summary's words and numbers, in pairs.
std::map<std::string, double> summary_fields(const std::string& err) {
  // Only the first line is read. Without a line break find gives npos, and substr then takes the
  // whole text.
  std::istringstream line(err.substr(0, err.find('\n')));
  std::map<std::string, double> fields;
  std::string word;
  double number = 0;
  while (line >> word >> number) fields[word] = number;
  return fields;
}

// Today's fields first, then the link's health figures.
TEST_F(CliTest, StreamSummaryCarriesTheLinksHealthFigures) {
  const Outcome got = run({"stream", "127.0.0.2", "--blocks", "20"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  std::istringstream words(got.err);
  std::vector<std::string> keys;
  // The numbers are read as words as well, so this loop checks the order of the names whatever
  // form the figures have.
  for (std::string word, number; words >> word >> number;) keys.push_back(word);
  EXPECT_EQ(keys, (std::vector<std::string>{"blocks", "values", "values/s", "gaps", "messages",
                                            "link-values", "missing", "repeats", "foreign"}))
      << got.err;
  // Indexing the map gives 0 for a word that is absent, so it is the list of names above that
  // proves the zero figures were really printed.
  auto f = summary_fields(got.err);
  EXPECT_EQ(f["blocks"], 20);
  // The link may have delivered a message or two after the tally stopped counting.
  EXPECT_GE(f["messages"], f["blocks"]);
  EXPECT_GE(f["link-values"], f["values"]);
  EXPECT_EQ(f["link-values"], f["messages"] * sim::values_per_message(SampleFormat::I4));
  EXPECT_EQ(f["missing"], 0);
  EXPECT_EQ(f["repeats"], 0);
  EXPECT_EQ(f["foreign"], 0);
}

TEST_F(CliTest, StreamCountsRepeatsAndForeignDatagrams) {
  sim::Faults repeats;
  repeats.repeat_samples = true;
  simulator_->set_faults(repeats);
  Outcome got = run({"stream", "127.0.0.2", "--blocks", "20"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  auto f = summary_fields(got.err);
  // With 20 blocks at least 19 repeats are expected: the program may stop before the repeat of the
  // last one arrives.
  EXPECT_GE(f["repeats"], f["blocks"] - 1) << got.err;
  EXPECT_EQ(f["missing"], 0);

  // A second simulator, because the foreign datagrams need a sender address of their own. They
  // have to be counted apart and must not make samples count as missing.
  sim::Options options;
  options.address = "127.0.0.4";
  options.foreign_address = "127.0.0.5";
  options.faults.foreign_flood = 1;
  Simulator flooded(options);
  ASSERT_EQ(flooded.start(), 0);
  got = run({"stream", "127.0.0.4", "--blocks", "20"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  f = summary_fields(got.err);
  EXPECT_GT(f["foreign"], 0) << got.err;
  EXPECT_EQ(f["missing"], 0);
}

// A stream whose link is lost ends at once, not at its time, and fails.
TEST_F(CliTest, StreamLostOnTheWayFails) {
  struct Row {
    const char* name;
    sim::Faults faults;
    const char* host;
    const char* reason;
  };
  sim::Faults dropped;
  // 16 + 20 * 4096 = 81936 bytes, so the connection is dropped in the middle of the run and not at
  // its start.
  dropped.drop_after_bytes = 16 + 20 * 4096;
  sim::Faults framing;
  framing.framing = sim::FramingFault::Stream;
  // A device that takes the start, sends one sample message and no more.
  FakeDevice mute("127.0.0.6");
  // Only the start request is answered, with one sample message. That message matters: a device
  // that never sends any is not taken for a lost link, while one that stops after its first is.
  mute.set_script([](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code == tarvo::link::wire::kSC)
      d.send_second(sample_message(tarvo::link::wire::kI4, m.header.id, 0, words({1})));
  });
  const Row rows[] = {
      {"the device drops the connection", dropped, "127.0.0.2", "LINK_LOST_CLOSED"},
      {"the stream's framing breaks", framing, "127.0.0.2", "LINK_LOST_FRAMING"},
      {"the device falls silent after its first message", {}, "127.0.0.6", "LINK_LOST_SILENCE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set for each row, which also clears the fault of the row before; the last row passes none
    // because it talks to the other device.
    simulator_->set_faults(row.faults);
    const auto start = std::chrono::steady_clock::now();
    const Outcome got = run({"stream", row.host, "--seconds", "60"});
    // Far below the 60 s asked for: the loss ended the stream.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(got.exit_code, 2) << got.err;
    // The reason follows the fixed part directly, so each kind of loss has to be told apart by
    // name.
    EXPECT_NE(got.err.find(std::string("tarvo-cli: stream: the link was lost during the stream: ") +
                           row.reason),
              std::string::npos)
        << got.err;
    EXPECT_EQ(got.err.rfind("blocks ", 0), 0u) << got.err;  // the summary still comes first
  }
  simulator_->set_faults({});
}

// Output that never reached stdout is a failure, whichever command wrote it.
TEST_F(CliTest, LostOutputIsAFailure) {
  // Input for the write-conf row, which has to succeed up to its output to show that the lost
  // output is what fails.
  std::ofstream(path("edits.json")) << R"({"frequency": 50000})";
  const std::vector<std::string> rows[] = {
      {"get-conf", "127.0.0.2"},
      {"query", "127.0.0.2", "test off"},
      {"discover", "--json", "--seconds", "0"},
      {"show-conf", TARVO_DEFAULT_CONF},
      {"write-conf", TARVO_DEFAULT_CONF, path("edits.json")},
      {"stream", "127.0.0.2", "--print", "--blocks", "2"},
      {"--help"},
      {"query", "--help"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(joined(args));
    // The device side of these commands works as usual; the one thing wrong is a stdout that takes
    // no bytes.
    const Outcome got = run(args, StdoutTo::Full);
    EXPECT_EQ(got.exit_code, 1) << got.err;
    EXPECT_NE(got.err.find("tarvo-cli: cannot write to stdout"), std::string::npos) << got.err;
  }
  // Commands that print nothing on success do not fail for a full stdout.
  const std::vector<std::string> silent[] = {
      {"put-conf", "127.0.0.2", TARVO_DEFAULT_CONF, "--name", "copy.xml"},
      {"get-conf", "127.0.0.2", "-o", path("file")},
      {"stream", "127.0.0.2", "--blocks", "1"},
  };
  // These run against the same full stdout, so a failure here would mean that the program reports
  // an output it never had.
  for (const auto& args : silent) {
    SCOPED_TRACE(joined(args));
    const Outcome got = run(args, StdoutTo::Full);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.err.find("cannot write"), std::string::npos) << got.err;
  }
}

// A stream printed into a stdout that takes nothing ends at the first lost
// line instead of running for its whole time.
TEST_F(CliTest, StreamEndsWhenItsLinesAreLost) {
  const Outcome got = run({"stream", "127.0.0.2", "--print", "--seconds", "60"}, StdoutTo::Full);
  EXPECT_EQ(got.exit_code, 1) << got.err;
  uint64_t blocks = 0;
  // The summary goes to stderr and is still printed, which is how the test learns how many blocks
  // were taken before the end.
  ASSERT_EQ(std::sscanf(got.err.c_str(), "blocks %lu", &blocks), 1) << got.err;
  // A minute of the default stream is tens of thousands of blocks.
  EXPECT_LT(blocks, 100u);
  // The early end must reach the device too: its stream has to stop and not run on without a
  // reader.
  EXPECT_TRUE(
      simulator_->wait([](const auto& s) { return !s.stream.running; }, std::chrono::seconds(10)));
}

TEST_F(CliTest, DirectoriesAreRefusedAsFiles) {
  std::ofstream(path("edits.json")) << "{}";
  // Each place where these commands read a file gets a directory once: the settings file of
  // show-conf and write-conf, the edits, and the source of put-conf.
  const std::vector<std::string> rows[] = {
      {"show-conf", dir_},
      {"write-conf", dir_, path("edits.json")},
      {"write-conf", TARVO_DEFAULT_CONF, dir_},
      {"put-conf", "127.0.0.2", dir_},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(joined(args));
    const Outcome got = run(args);
    // Signal 0 means that the program ended by itself, so a crash cannot pass as a refusal.
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.exit_code, 1) << got.err;
    EXPECT_NE(got.err.find("directory"), std::string::npos) << got.err;
    EXPECT_EQ(got.out, "");
  }
}

// Numbers are whole and in range, or refused before anything is sent, with
// a message short enough to read.
TEST_F(CliTest, NumbersOutOfRangeAreRefused) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // The two ranges differ at the lower end: a stream needs more than 0 seconds, while discover
  // accepts 0.
  const std::string stream_seconds = "is not a number of seconds above 0, up to 31536000";
  const std::string listen_seconds = "is not a number of seconds from 0 to 86400";
  const std::string blocks = "is not a whole number from 1 to 18446744073709551615";
  // The first row of each option checks option, value and range together, the others the range
  // text alone. 18446744073709551619 is 2^64 + 3 and would become a valid 3 if it wrapped around
  // in 64 bits.
  const Row rows[] = {
      {{"stream", "127.0.0.2", "--seconds", "9.3e9"}, "--seconds: 9.3e9 " + stream_seconds},
      {{"stream", "127.0.0.2", "--seconds", "1e10"}, stream_seconds},
      {{"stream", "127.0.0.2", "--seconds", "nan"}, stream_seconds},
      {{"stream", "127.0.0.2", "--seconds", "inf"}, stream_seconds},
      {{"stream", "127.0.0.2", "--seconds", "-1"}, stream_seconds},
      {{"stream", "127.0.0.2", "--seconds", "1e400"}, stream_seconds},
      {{"stream", "127.0.0.2", "--seconds", "2s"}, stream_seconds},
      {{"stream", "127.0.0.2", "--seconds", ""}, stream_seconds},
      {{"discover", "--seconds", "nan"}, "--seconds: nan " + listen_seconds},
      {{"discover", "--seconds", "-1"}, listen_seconds},
      {{"discover", "--seconds", "86401"}, listen_seconds},
      {{"stream", "127.0.0.2", "--blocks", "18446744073709551619"},
       "--blocks: 18446744073709551619 " + blocks},
      {{"stream", "127.0.0.2", "--blocks", "-1"}, blocks},
      {{"stream", "127.0.0.2", "--blocks", "0"}, blocks},
      {{"stream", "127.0.0.2", "--blocks", "1e3"}, blocks},
      {{"stream", "127.0.0.2", "--blocks", "0x10"}, blocks},
      {{"stream", "127.0.0.2", "--blocks", "+5"}, blocks},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(joined(row.args));
    const Outcome got = run(row.args);
    EXPECT_EQ(got.exit_code, 1) << got.err;
    EXPECT_NE(got.err.find(row.message), std::string::npos) << got.err;
    EXPECT_LT(got.err.size(), 200u) << got.err;
    EXPECT_EQ(got.out, "");
  }
  // Checked once after all rows: not one of them got as far as connecting to the device.
  EXPECT_EQ(simulator_->state().connections, 0u);
}

// Leading zeros are decimal, not octal: 010 blocks are ten.
TEST_F(CliTest, BlocksAreDecimal) {
  const Outcome got = run({"stream", "127.0.0.2", "--blocks", "010", "--print"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  // With --print each block is one line, so counting line breaks counts blocks; an octal reading
  // would give 8.
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 10);
}

// One DC message carries at most 1011 bytes of command text; a longer one
// is refused here instead of going out empty.
TEST_F(CliTest, QueryTextMustFitOneMessage) {
  const std::string longest(1011, 'x');
  Outcome got = run({"query", "127.0.0.2", longest});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  // The simulator repeats the unknown command in its reply, which proves that all 1011 bytes
  // arrived.
  EXPECT_EQ(got.out, "error: unknown command '" + longest + "'\n");

  // Taken after the accepted query, so that the comparison at the end shows the longer one opened
  // no connection.
  const uint32_t connections = simulator_->state().connections;
  got = run({"query", "127.0.0.2", longest + "x"});
  EXPECT_EQ(got.exit_code, 1) << got.err;
  EXPECT_NE(got.err.find("the command has 1012 bytes; one message carries at most 1011"),
            std::string::npos)
      << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(simulator_->state().connections, connections);
}

// The device's reply, error texts included, is a success; on a terminal it
// is marked as the device's and its control bytes are shown escaped, while
// a pipe or file gets the bytes as they came.
TEST_F(CliTest, QueryReplyOnATerminal) {
  struct Row {
    std::string text;
    StdoutTo stdout_to;
    std::string out;
  };
  // An escape sequence that clears a terminal, a bell and a backslash. The backslash is escaped
  // too, as \x5C, so that one sent by the device cannot be mistaken for the start of an escape the
  // program wrote.
  const std::string hostile = "\x1B[2J\a\\";
  const Row rows[] = {
      {"bogus", StdoutTo::File, "error: unknown command 'bogus'\n"},
      {"bogus", StdoutTo::Terminal, "127.0.0.2 replied: error: unknown command 'bogus'\n"},
      {"test.1 sqr", StdoutTo::Terminal, "127.0.0.2 replied: ok\n"},
      {hostile, StdoutTo::File, "error: unknown command '" + hostile + "'\n"},
      {hostile, StdoutTo::Terminal,
       "127.0.0.2 replied: error: unknown command '\\x1B[2J\\x07\\x5C'\n"},
  };
  for (const Row& row : rows) {
    // The same text occurs with both kinds of output, so the label has to name the kind as well.
    SCOPED_TRACE(row.text + (row.stdout_to == StdoutTo::Terminal ? " (terminal)" : " (file)"));
    const Outcome got = run({"query", "127.0.0.2", row.text}, row.stdout_to);
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, row.out);
  }
}

}  // namespace
}  // namespace tarvo
