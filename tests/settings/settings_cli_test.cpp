// tarvo-cli show-conf and write-conf, run as a separate program.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/settings.h"
#include "settings_test_util.h"

using tarvo::settings::DeviceSettings;
using tarvo::settings::ReadSettingsDocument;
using tarvo::settings::SettingsResult;

namespace {

// What one run of the program left behind. A status of -1 means that the shell could not be
// started or did not exit normally.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string TempPath(const std::string& name) {
  // The process id keeps test programs running side by side apart. Within one process the same
  // name gives the same path, so a file must be finished with before its name is used again.
  return testing::TempDir() + "settings_cli_" + std::to_string(::getpid()) + "_" + name;
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  const std::string path = TempPath(name);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // another program opens it. Binary mode keeps the bytes as given. The caller removes the file.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Runs tarvo-cli with the arguments (each quoted for the shell).
CliRun RunCli(const std::vector<std::string>& args) {
  std::string command = "'" TARVO_CLI "'";
  // Single quotes stop the shell from expanding anything, but an argument must not itself contain
  // one.
  for (const std::string& a : args) command += " '" + a + "'";
  const std::string err_path = TempPath("stderr");
  // popen in read mode delivers standard output only, so standard error goes through a file that
  // is read after the program ends.
  command += " 2>'" + err_path + "'";
  CliRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  // Reads until the pipe is closed, so the program can write all its output before pclose waits
  // for it. Appending by count keeps zero bytes.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(pipe);
  // pclose returns a wait status, not an exit code; the code can be extracted only after a normal
  // exit.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadTextFile(err_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

TEST(SettingsCli, ShowConfOfTheDefaultFile) {
  const CliRun run = RunCli({"show-conf", TARVO_DEFAULT_CONF, "--host", "127.0.0.2"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["result"], "Ok");
  EXPECT_EQ(j["serial"], 1234);
  // The address in the file takes precedence over --host.
  EXPECT_EQ(j["address"], "192.168.1.100");
  EXPECT_EQ(j["frequency"], 25000);
  EXPECT_EQ(j["channelCount"], 56);
  EXPECT_EQ(j["moduleCount"], 14);
  ASSERT_EQ(j["channels"].size(), 56u);
  EXPECT_EQ(j["channels"][55]["index"], 55);
  EXPECT_EQ(j["channels"][55]["gain"].get<float>(), 1.0f);
  // Floats read back to the very single-precision value.
  EXPECT_EQ(j["channels"][0]["resolution"].get<float>(), 0.305f);
  ASSERT_EQ(j["serverChannels"].size(), 56u);
  EXPECT_EQ(j["serverChannels"][0]["name"], "Tarvo 1234 A1");
  EXPECT_EQ(j["serverChannels"][55]["name"], "Tarvo 1234 N4");
  EXPECT_EQ(j["serverChannels"][55]["unit"], "mV");
  // Gain is 1 here, so the level is simply 2147483648 times the resolution.
  EXPECT_EQ(j["serverChannels"][55]["level"].get<float>(), 2147483648.0f * 0.305f);
  EXPECT_EQ(j["sampleRate"].get<float>(), 25000.0f);
  EXPECT_EQ(j["enabledChannelCount"], 56);
}

TEST(SettingsCli, RefusedFilesExitWithTheirMessage) {
  struct Case {
    const char* name;
    std::string text;
    const char* result;
    const char* message;
  };
  const Case cases[] = {
      {"not XML", "<Config>", "NotParsed", "Некорретный формат настроек"},
      {"another device", "<Config><Device type=\"38\" serial=\"1\"/></Config>", "WrongType",
       "Некорректный тип устройства"},
      {"no serial", "<Config><Device type=\"37\"/></Config>", "NoSerial",
       "Некорректный заводской номер"},
      {"nested thousands of levels deep", NestedConf(20000), "NotParsed",
       "Некорретный формат настроек"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string path = WriteTemp("refused.xml", row.text);
    const CliRun run = RunCli({"show-conf", path});
    std::remove(path.c_str());
    // Status 4 stands for a refused conf.xml, while refused edits give 1 in the tests below. The
    // JSON on standard output still names the result, and the readable message goes to standard
    // error.
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(nlohmann::json::parse(run.out)["result"], row.result);
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
  }
}

TEST(SettingsCli, WriteConfAppliesEdits) {
  // Edits name only what changes; channel 1 is absent and must stay enabled.
  const std::string edits = WriteTemp("edits.json",
                                      R"({"address": "10.0.0.7", "frequency": 50000,
          "channels": [{"index": 0, "enabled": false}, {"index": 2, "icp": true, "gain": 30}]})");
  const CliRun run = RunCli({"write-conf", TARVO_DEFAULT_CONF, edits});
  std::remove(edits.c_str());
  ASSERT_EQ(run.status, 0) << run.err;
  pugi::xml_document document;
  DeviceSettings settings;
  uint32_t serial = 0;
  // The host is empty, so the address checked below can only come from the written file.
  ASSERT_EQ(ReadSettingsDocument(document, run.out, "", settings, serial), SettingsResult::Ok);
  EXPECT_EQ(serial, 1234u);
  EXPECT_EQ(settings.address, L"10.0.0.7");
  EXPECT_EQ(settings.frequency, 50000u);
  EXPECT_FALSE(settings.channels[0].enabled);
  EXPECT_TRUE(settings.channels[1].enabled);
  EXPECT_TRUE(settings.channels[2].icp);
  EXPECT_EQ(settings.channels[2].gain, 30.0f);
  // An element outside the settings must survive the rewrite. The std::string makes this compare
  // contents instead of pointers.
  EXPECT_EQ(document.select_node("/Config/Device/Note").node().text().as_string(),
            std::string("kept as read"));
}

TEST(SettingsCli, WriteConfRefusesBadEdits) {
  // In order: a root that is not an object, a misspelt key, a count above 56, an index past the
  // last channel (55), a gain of 2, and text that is not JSON.
  for (const char* text :
       {"[1]", "{\"frequncy\": 1}", "{\"channelCount\": 57}", "{\"channels\": [{\"index\": 56}]}",
        "{\"channels\": [{\"index\": 0, \"gain\": 2}]}", "not json"}) {
    SCOPED_TRACE(text);
    const std::string edits = WriteTemp("bad.json", text);
    const CliRun run = RunCli({"write-conf", TARVO_DEFAULT_CONF, edits});
    std::remove(edits.c_str());
    EXPECT_EQ(run.status, 1);
    // With output redirected to a file, a refusal must not leave a partial conf.xml there.
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(run.err.empty());
  }
}

// An address or frequency that would cut the device off is refused in one
// line, before anything is written; --force writes it, save an address cut
// short by a zero byte, which no file can carry.
TEST(SettingsCli, WriteConfRefusesAddressesAndFrequenciesThatCutTheDeviceOff) {
  const struct {
    const char* edits;
    const char* named;   // in the refusal
    bool forced_writes;  // with --force
  } rows[] = {
      {R"({"address": "not an ip"})", "address \"not an ip\"", true},
      {R"({"address": "0.0.0.0"})", "address \"0.0.0.0\"", true},
      {R"({"address": "224.1.1.1"})", "address \"224.1.1.1\"", true},
      {R"({"address": "255.255.255.255"})", "address \"255.255.255.255\"", true},
      {R"({"address": "127.0.0.1"})", "address \"127.0.0.1\"", true},
      {R"({"frequency": 0})", "frequency 0 Hz", true},
      {R"({"frequency": 12345})", "frequency 12345 Hz", true},
      {R"({"address": "1.2.3.4\u0000evil"})", "zero byte", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.edits);
    const std::string edits = WriteTemp("cut-off.json", row.edits);
    const CliRun run = RunCli({"write-conf", TARVO_DEFAULT_CONF, edits});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    EXPECT_NE(run.err.find(row.named), std::string::npos) << run.err;
    // The first newline must also be the last character, which means exactly one line. The check
    // before it ensures that there is text at all.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    const CliRun forced = RunCli({"write-conf", TARVO_DEFAULT_CONF, edits, "--force"});
    // Both runs use the same edits file, so it is removed only after the second.
    std::remove(edits.c_str());
    EXPECT_EQ(forced.status, row.forced_writes ? 0 : 1) << forced.err;
    EXPECT_EQ(forced.out.empty(), !row.forced_writes);
  }
}

// Nothing local is read past one byte more than a conf.xml may hold: an
// endless file is refused as at once as a large one.
TEST(SettingsCli, EndlessFilesAreRefusedAfterTheBound) {
  // /dev/zero never ends, so a reader without a bound would hang here and not fail.
  const CliRun shown = RunCli({"show-conf", "/dev/zero"});
  EXPECT_EQ(shown.status, 4);
  EXPECT_EQ(nlohmann::json::parse(shown.out)["result"], "NotParsed");
  const CliRun edited = RunCli({"write-conf", TARVO_DEFAULT_CONF, "/dev/zero"});
  EXPECT_EQ(edited.status, 1);
  EXPECT_NE(edited.err.find("larger than 1048576 bytes"), std::string::npos) << edited.err;
  const CliRun conf = RunCli({"write-conf", "/dev/zero", "/dev/null"});
  // Status 4 rather than 1 shows that the conf.xml was refused, not the empty edits.
  EXPECT_EQ(conf.status, 4);
}

}  // namespace
