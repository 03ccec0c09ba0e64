// tarvo-cli's link commands as a subprocess against an in-process simulator:
// exit codes, stdout and stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "link_client.h"
#include "sim/simulator.h"

extern char** environ;

namespace tarvo {
namespace {

using sim::SampleFormat;
using sim::Simulator;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-cli-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    sim::Options options;
    options.address = "127.0.0.2";
    simulator_ = std::make_unique<Simulator>(options);
    ASSERT_EQ(simulator_->start(), 0);
    options.address = "127.0.0.3";
    options.faults.refuse = true;
    refusing_ = std::make_unique<Simulator>(options);
    ASSERT_EQ(refusing_->start(), 0);
  }
  void TearDown() override {
    for (const char* name : {"out", "err", "file"}) std::remove(path(name).c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  // Runs tarvo-cli with args, stdout and stderr into files of their own.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), TARVO_CLI);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, path("out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, path("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome result;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_all(path("out"));
    result.err = read_all(path("err"));
    return result;
  }

  std::string dir_;
  std::unique_ptr<Simulator> simulator_;
  std::unique_ptr<Simulator> refusing_;
};

TEST_F(CliTest, FileCommands) {
  Outcome got = run({"get-conf", "127.0.0.2"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, sim::default_conf());

  got = run({"get-conf", "127.0.0.2", "-o", path("file")});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(read_all(path("file")), sim::default_conf());

  std::ofstream(path("file"), std::ios::binary) << std::string(1500, 'x');
  got = run({"put-conf", "127.0.0.2", path("file"), "--name", "big.xml"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(simulator_->file("big.xml"), std::string(1500, 'x'));

  got = run({"get-conf", "127.0.0.2", "--name", "big.xml"});
  EXPECT_EQ(got.out, std::string(1500, 'x'));

  got = run({"delete-file", "127.0.0.2", "big.xml"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_FALSE(simulator_->file("big.xml"));
}

TEST_F(CliTest, QueryPrintsTheReply) {
  const Outcome got = run({"query", "127.0.0.2", "test.3 neg"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "ok\n");
  EXPECT_EQ(simulator_->test_mode(3), sim::TestMode::Negative);
}

TEST_F(CliTest, Failures) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string message;  // part of stderr
  };
  const Row rows[] = {
      {{"get-conf", "127.0.0.2", "--name", "none"}, 3, "the device's result 2"},
      {{"delete-file", "127.0.0.2", "none"}, 3, "the device's result 2"},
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
      {{}, 1, ""},
  };
  for (const Row& row : rows) {
    std::string name;
    for (const std::string& arg : row.args) name += arg + " ";
    SCOPED_TRACE(name);
    const Outcome got = run(row.args);
    EXPECT_EQ(got.exit_code, row.exit_code) << got.err;
    EXPECT_NE(got.err.find(row.message), std::string::npos) << got.err;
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
}

// "SEQUENCE STAMP COUNT V0 V1 ..." per block, then the summary on stderr.
TEST_F(CliTest, StreamPrintsBlocksAndSummary) {
  const Outcome got = run({"stream", "127.0.0.2", "--blocks", "3", "--print"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  std::istringstream lines(got.out);
  std::vector<testing::Block> blocks;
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
  std::vector<uint32_t> all(56);
  for (uint32_t i = 0; i < 56; ++i) all[i] = i;
  testing::ModuleModes modes{};
  EXPECT_EQ(testing::check_blocks(blocks, SampleFormat::I4, all, modes), "");

  std::istringstream summary(got.err);
  std::string blocks_word, values_word, rate_word, gaps_word;
  uint64_t block_count = 0, values = 0, gaps = 1;
  double rate = 0;
  summary >> blocks_word >> block_count >> values_word >> values >> rate_word >> rate >>
      gaps_word >> gaps;
  EXPECT_EQ(blocks_word + values_word + rate_word + gaps_word, "blocksvaluesvalues/sgaps");
  EXPECT_EQ(block_count, 3u);
  EXPECT_EQ(values, 3u * sim::values_per_message(SampleFormat::I4));
  EXPECT_GT(rate, 0.0);
  EXPECT_EQ(gaps, 0u);
  EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1);
}

TEST_F(CliTest, StreamStopsAfterSeconds) {
  const Outcome got = run({"stream", "127.0.0.2", "--seconds", "0.5"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "");
  uint64_t values = 0;
  ASSERT_EQ(std::sscanf(got.err.c_str(), "blocks %*u values %lu", &values), 1) << got.err;
  EXPECT_GT(values, 0u);
  EXPECT_EQ(values % sim::values_per_message(SampleFormat::I4), 0u);
  EXPECT_TRUE(simulator_->wait([](const auto& s) { return !s.stream.running; },
                               std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tarvo
