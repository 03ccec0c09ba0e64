// tarvo-cli sensors set, list and clear against a table file of a test
// directory, as the user's ($XDG_CONFIG_HOME) and as --file.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "sensors/sensors.h"

namespace sensors_cli_test {

namespace fs = std::filesystem;
namespace ts = tarvo::sensors;

// A status of -1 stands for a command that could not be started or did not exit by itself, so it
// matches no exit status a test expects.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SensorsCli : public testing::Test {
 protected:
  // mkdtemp writes the name it chose over the X's, so it needs the string's own writable buffer.
  // If it fails, the ASSERT keeps the test body from running.
  void SetUp() override {
    std::string pattern = testing::TempDir() + "sensors_cli_XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error code given, a failed removal is passed over instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The user's table, as the command finds it.
  std::string table_path() const { return dir_ + "/config/tarvo/sensors.json"; }

  // Runs tarvo-cli with the arguments (each quoted for the shell) and the
  // test's configuration directory.
  CliRun run(const std::vector<std::string>& args) const {
    // Set in front of the command, the variable holds for that one child and leaves the test
    // process's own environment as it was. TARVO_CLI is a string literal, joined to its neighbours
    // when the test is compiled.
    std::string command = "XDG_CONFIG_HOME='" + dir_ + "/config' '" TARVO_CLI "'";
    // Single quotes keep spaces and empty arguments as they are, so "352C33 SN 4711" stays one
    // argument. An argument must not hold a single quote itself.
    for (const std::string& a : args) command += " '" + a + "'";
    // popen hands back stdout alone, so stderr goes through a file in the test's directory.
    const std::string errPath = dir_ + "/stderr";
    command += " 2>'" + errPath + "'";
    CliRun r;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return r;
    char buffer[4096];
    // Reads up to the end of the output before pclose waits, so a command with much to say cannot
    // block on a full pipe.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.out.append(buffer, n);
    const int status = pclose(pipe);
    // An end by a signal counts as -1, apart from any real exit status.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(errPath);
    return r;
  }

  std::string dir_;
};

TEST_F(SensorsCli, SetListAndClearInTurn) {
  // The steps work on one table file in turn, so each list shows what the steps before it left.
  // Adding, removing or moving a step changes what later ones must expect. Lists come sorted by
  // serial and then channel: 7 B2 stands before 1234 A1 although it was set last.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;     // all of stdout
    std::string errHas;  // a part of stderr; "": stderr empty
  } steps[] = {
      {{"sensors", "list"}, 0, "", ""},
      {{"sensors", "set", "1234", "a1", "--sensitivity", "10.2", "--unit", "g", "--label",
        "352C33 SN 4711"},
       0,
       "",
       ""},
      {{"sensors", "set", "1234", "N4", "--sensitivity", "0.1", "--unit", "m/s\u00b2"}, 0, "", ""},
      {{"sensors", "set", "7", "B2", "--unit", "Pa", "--sensitivity", "50"}, 0, "", ""},
      {{"sensors", "list"},
       0,
       "7\tB2\t50\tPa\t\n1234\tA1\t10.2\tg\t352C33 SN 4711\n1234\tN4\t0.1\tm/s\u00b2\t\n",
       ""},
      // Set again: replaced.
      {{"sensors", "set", "1234", "A1", "--sensitivity", "9.81", "--unit", "V"}, 0, "", ""},
      {{"sensors", "clear", "7", "B2"}, 0, "", ""},
      {{"sensors", "list"}, 0, "1234\tA1\t9.81\tV\t\n1234\tN4\t0.1\tm/s\u00b2\t\n", ""},
      // Refusals change nothing.
      {{"sensors", "clear", "7", "B2"}, 1, "", "no sensor is set on 7 B2"},
      {{"sensors", "set", "1234", "O1", "--sensitivity", "1", "--unit", "g"}, 1, "", "no channel"},
      {{"sensors", "set", "1234", "A2", "--sensitivity", "0", "--unit", "g"}, 1, "", "sensitivity"},
      {{"sensors", "set", "1234", "A2", "--sensitivity", "-1", "--unit", "g"},
       1,
       "",
       "sensitivity"},
      {{"sensors", "set", "1234", "A2", "--sensitivity", "inf", "--unit", "g"},
       1,
       "",
       "sensitivity"},
      {{"sensors", "set", "1234", "A2", "--sensitivity", "1", "--unit", ""}, 1, "", "unit"},
      {{"sensors", "set", "1234", "A2", "--sensitivity", "1", "--unit", std::string(33, 'u')},
       1,
       "",
       "unit"},
      {{"sensors", "set", "1234", "A2", "--sensitivity", "1", "--unit", "g", "--label",
        std::string(257, 'l')},
       1,
       "",
       "label"},
      {{"sensors", "set", "-5", "A2", "--sensitivity", "1", "--unit", "g"}, 1, "", "SERIAL"},
      {{"sensors", "set", "1234", "A2", "--unit", "g"}, 1, "", "--sensitivity"},
      {{"sensors", "list"}, 0, "1234\tA1\t9.81\tV\t\n1234\tN4\t0.1\tm/s\u00b2\t\n", ""},
  };
  for (const Step& s : steps) {
    std::string line;
    for (const std::string& a : s.args) line += a + " ";
    // Names the failing step by its arguments, since all of them share the checks below.
    SCOPED_TRACE(line);
    const CliRun r = run(s.args);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_EQ(r.out, s.out);
    // A step that names no error text must leave stderr wholly empty; a stray warning fails it.
    if (s.errHas.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(s.errHas), std::string::npos) << r.err;
  }
  // The file is the table the commands left, for the recorders to read.
  ts::Table table;
  ASSERT_EQ(ts::load(table_path(), table).result, ts::SensorsResult::Ok);
  // Channel 0 is A1. The second set gave no label, and the label of the first is gone: a set
  // replaces the whole sensor and merges nothing.
  EXPECT_EQ(table.find(1234, 0), (ts::Sensor{9.81, "V", ""}));
  // 1234 A1 and 1234 N4; 7 B2 was cleared, and none of the refused sets left an entry.
  EXPECT_EQ(table.entries().size(), 2u);
}

TEST_F(SensorsCli, FileOptionNamesAnotherTable) {
  const std::string other = dir_ + "/other.json";
  // Here the option stands between "sensors" and its command; the list below has it at the end.
  EXPECT_EQ(run({"sensors", "--file", other, "set", "5", "C3", "--sensitivity", "2", "--unit", "V"})
                .status,
            0);
  // Given after the command as well.
  const CliRun listed = run({"sensors", "list", "--file", other});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The last field is the label; with none set, its tab is still written.
  EXPECT_EQ(listed.out, "5\tC3\t2\tV\t\n");
  // With --file, the user's own table is not even created.
  EXPECT_FALSE(fs::exists(table_path()));
}

TEST_F(SensorsCli, ADamagedTableIsListedAsFarAsSoundAndNeverWrittenOver) {
  // An ofstream makes no directories, and no command has run yet that would have made them.
  fs::create_directories(dir_ + "/config/tarvo");
  const std::string text = R"({"format": "tarvo-sensors", "sensors": [)"
                           R"({"serial": 1234, "channel": "A1", "sensitivity": 10, "unit": "g"},)"
                           R"({"serial": 1234, "channel": "A2", "sensitivity": -3, "unit": "g"}]})";
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the command starts.
  std::ofstream(table_path()) << text;
  const CliRun listed = run({"sensors", "list"});
  // The sound entry is printed and the exit status is still 1, so a script can tell a partial list
  // from a whole one.
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "1234\tA1\t10\tg\t\n");
  // Entries are counted from 1, so the second in the array is entry 2.
  EXPECT_NE(listed.err.find("entry 2 (1234 A2)"), std::string::npos) << listed.err;
  // Both edits would succeed on a sound table: the first is a valid sensor, and the second names
  // an entry the file does hold. The refusal can come from the damage alone.
  for (const std::vector<std::string>& edit :
       {std::vector<std::string>{"sensors", "set", "1", "A1", "--sensitivity", "1", "--unit", "V"},
        std::vector<std::string>{"sensors", "clear", "1234", "A1"}}) {
    const CliRun r = run(edit);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mend or remove"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(table_path()), text);
  }
}

}  // namespace sensors_cli_test
