// tarvo-cli discover, run as a program beside an in-process simulated device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/announcer.h"

namespace {

using namespace std::chrono_literals;

// Runs the command through the shell and returns what it wrote to standard output. The exit status
// from pclose is dropped, so the tests judge a run by its text alone; if popen fails the result is
// an empty string.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(DiscoverCommand, ListsTheDevicesHeardAsJsonAndText) {
  tarvo::sim::AnnouncerOptions options;
  options.address = "127.0.0.1";
  options.name = "bench unit";
  // At 200 ms a run of 1.5 s spans about seven announcements, so the test does not hang on one
  // datagram.
  options.period = 200ms;
  tarvo::sim::Announcer sim(options);
  sim.start();

  const std::string cli = TARVO_CLI;
  const auto devices = nlohmann::json::parse(output_of(cli + " discover --json --seconds 1.5"));
  ASSERT_TRUE(devices.is_array());
  // The repeated announcements must merge into a single entry.
  ASSERT_EQ(devices.size(), 1u);
  const auto& d = devices[0];
  // Type, serial and port are not set in the options above, so these numbers rest on the
  // simulator's defaults.
  EXPECT_EQ(d["type"], 135223);
  EXPECT_EQ(d["model"], "Tarvo");
  EXPECT_EQ(d["serial"], 1234);
  EXPECT_TRUE(d["secondary"].is_null());
  const auto& p = d["primary"];
  EXPECT_EQ(p["address"], "127.0.0.1");
  EXPECT_EQ(p["port"], 1832);
  EXPECT_EQ(p["mode"], 0);
  EXPECT_EQ(p["name"], "bench unit");
  EXPECT_EQ(p["extra_address"], "127.0.0.1");
  EXPECT_EQ(p["interface"]["address"], "127.0.0.1");
  EXPECT_EQ(p["interface"]["prefix_length"], 8);
  // On Linux the loopback interface has index 1 in its network namespace.
  EXPECT_EQ(p["interface"]["interface_index"], 1);

  const std::string text = output_of(cli + " discover --seconds 1.5");
  EXPECT_NE(text.find("Tarvo (announced type code 135223) serial 1234;"), std::string::npos)
      << text;
  EXPECT_NE(text.find("name \"bench unit\""), std::string::npos) << text;
  // One device gives one line of text, with no heading or summary around it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

  sim.stop();
}

TEST(DiscoverCommand, PrintsAnEmptyArrayBeforeAnythingIsHeard) {
  // Parsing throws on empty output, so the command must print a real empty array here, while text
  // mode below prints nothing.
  EXPECT_EQ(
      nlohmann::json::parse(output_of(std::string(TARVO_CLI) + " discover --json --seconds 0.2")),
      nlohmann::json::array());
  EXPECT_EQ(output_of(std::string(TARVO_CLI) + " discover --seconds 0.2"), "");
}

}  // namespace
