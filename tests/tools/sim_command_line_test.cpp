// tarvo-sim's command line as a program: malformed and out-of-range option
// values are refused with a short message before anything listens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "program_run.h"

namespace tarvo {
namespace {

// Runs the simulator program once per row with a bad option value and checks that it ends by
// itself with an error about that value. Each row's arguments are added to a common start of the
// command line, and the whole runs under /usr/bin/timeout with both outputs captured. A simulator
// stopped by timeout also gives a non-zero exit code, so the exit code proves a refusal only
// together with the error text.
TEST(SimCommandLine, BadValuesAreRefused) {
  struct Row {
    std::vector<std::string> args;
    // A part the error text must contain; rows that begin it with the option's name check that
    // prefix too.
    std::string message;
  };
  // The upper limit is 2^64 - 1, so 18446744073709551616 is the first value that overflows.
  const std::string u64 = "is not a whole number from 0 to 18446744073709551615";
  const Row rows[] = {
      {{"--serial", "-1"}, "--serial: -1 " + u64},
      {{"--serial", "18446744073709551616"}, u64},
      {{"--serial", "12ab"}, u64},
      {{"--drop-after", "-1"}, "--drop-after: -1 " + u64},
      {{"--reply-mode", "65536"}, "is not a whole number from 0 to 65535"},
      {{"--reply-mode", "-1"}, "is not a whole number from 0 to 65535"},
      {{"--drop-messages", "1"}, "is not a whole number from 2 to 4294967295"},
      {{"--samples-per-message", "0"}, "is not a whole number from 1 to 2040"},
      {{"--samples-per-message", "2041"}, "is not a whole number from 1 to 2040"},
      {{"--foreign-address", "127.0.0.5", "--flood", "-1"},
       "is not a whole number from 0 to 4294967295"},
      {{"--extra-address", "nope"}, "--extra-address: nope is not a dotted-decimal IPv4 address"},
      {{"--reply-local", "bad"}, "--reply-local: bad is not a dotted-decimal IPv4 address"},
      {{"--reply-local", "127.0.0"}, "is not a dotted-decimal IPv4 address"},
      {{"--foreign-address", "localhost"}, "is not a dotted-decimal IPv4 address"},
      {{"-a", "1.2.3.256"}, "--address: 1.2.3.256 is not a dotted-decimal IPv4 address"},
  };
  // mkdtemp writes the directory's real name over the six X's, so this must be a writable array,
  // and it holds the path afterwards.
  char pattern[] = "/tmp/tarvo-sim-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  for (const Row& row : rows) {
    std::string name;
    for (const std::string& arg : row.args) name += arg + " ";
    SCOPED_TRACE(name);
    // A simulator that took the value would listen until stopped: the
    // time limit ends it, and the row fails on its message.
    std::vector<std::string> args = {"10", TARVO_SIM, "--address", "127.0.0.2", "--no-announce"};
    // The row's options must follow the time limit and the program's path, which timeout takes
    // first.
    args.insert(args.end(), row.args.begin(), row.args.end());
    const testing::ProgramOutcome got = testing::run_program("/usr/bin/timeout", args, pattern);
    EXPECT_NE(got.exit_code, 0) << got.err;
    EXPECT_NE(got.exit_code, -1) << "killed by signal " << got.signal;
    EXPECT_NE(got.err.find(row.message), std::string::npos) << got.err;
    EXPECT_LT(got.err.size(), 200u) << got.err;
    EXPECT_EQ(got.out.find("listening"), std::string::npos) << got.out;
  }
  rmdir(pattern);
}

}  // namespace
}  // namespace tarvo
