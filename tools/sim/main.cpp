// tarvo-sim: a simulated Tarvo on one IPv4 address, until SIGINT or SIGTERM.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <CLI/CLI.hpp>
#include <uv.h>

#include "announcer.h"
#include "sim/simulator.h"
#include "tools/options.h"

namespace {

using tarvo::sim::FramingFault;
using tarvo::sim::SampleFormat;
using tarvo::sim::StreamRoute;
using tarvo::tools::ipv4_address;
using tarvo::tools::whole_number;

template <typename T>
constexpr uint64_t kMax = std::numeric_limits<T>::max();

bool read_file(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  bytes = text.str();
  return true;
}

// An option taking one of a few words, shown as WORD|WORD in the help.
template <typename T>
CLI::Option* add_choice(CLI::App& app, const std::string& name, T& value,
                        const std::map<std::string, T>& choices, const std::string& help) {
  std::string words;
  for (const auto& [word, unused] : choices) words += (words.empty() ? "" : "|") + word;
  return app.add_option(name, value, help)
      ->transform(CLI::CheckedTransformer(choices, CLI::ignore_case).description(""))
      ->type_name(words);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Tarvo device simulator: serves conf.xml, answers text commands and streams a "
               "generated signal on TCP ports 1832 and 1833 of one IPv4 address"};
  app.set_version_flag("--version", "tarvo-sim " TARVO_VERSION);

  tarvo::sim::Options options;
  std::string conf_path;
  app.add_option("-a,--address", options.address, "IPv4 address to listen on")
      ->capture_default_str()
      ->check(ipv4_address());
  app.add_option("-c,--conf", conf_path, "conf.xml to start with (default: a 56-channel Tarvo)")
      ->check(CLI::ExistingFile);
  add_choice(app, "-f,--format", options.format,
             {{"I2", SampleFormat::I2}, {"I3", SampleFormat::I3}, {"I4", SampleFormat::I4}},
             "sample format")
      ->default_str("I4");
  add_choice(app, "-r,--route", options.route,
             {{"second", StreamRoute::Second},
              {"datagram", StreamRoute::Datagram},
              {"both", StreamRoute::Both}},
             "where samples go: the second connection, datagrams, or both")
      ->default_str("second");

  // Faults: each makes the simulator misbehave in one way.
  tarvo::sim::Faults& faults = options.faults;
  app.add_flag("--refuse-second", faults.refuse_second, "do not listen on port 1833")
      ->group("Faults");
  app.add_flag("--silent", faults.silent, "never answer a request")->group("Faults");
  app.add_flag("--refuse", faults.refuse, "answer every request with NO")->group("Faults");
  add_choice(app, "--break-framing", faults.framing,
             {{"answers", FramingFault::Answers}, {"stream", FramingFault::Stream}},
             "send a message of length 7: instead of every answer, or once on the second "
             "connection when a stream starts")
      ->group("Faults");
  app.add_option("--drop-after", faults.drop_after_bytes,
                 "close each TCP connection once it has sent this many bytes")
      ->transform(whole_number(0, kMax<uint64_t>))
      ->group("Faults");
  app.add_flag("--repeat-samples", faults.repeat_samples, "send every sample message twice")
      ->group("Faults");
  app.add_option("--drop-messages", faults.drop_messages,
                 "leave out every Nth sample message, as a network losing datagrams would")
      ->transform(whole_number(2, kMax<uint32_t>))
      ->group("Faults");
  app.add_flag("--drop-in-transfer", faults.drop_in_transfer,
               "close both connections in the middle of every file load or store")
      ->group("Faults");
  app.add_option("--samples-per-message", faults.samples_per_message,
                 "samples in every sample message (default: 1024 for I2 and I3, 1020 for I4; "
                 "at most 2040, 1360 and 1020)")
      ->transform(whole_number(1, 2040))
      ->group("Faults");
  app.add_option("--foreign-address", options.foreign_address,
                 "a second local address to send forged datagrams from (with --flood)")
      ->check(ipv4_address())
      ->group("Faults");
  app.add_option("--flood", faults.foreign_flood,
                 "forged sample datagrams from the foreign address per sample message")
      ->transform(whole_number(0, kMax<uint32_t>))
      ->needs("--foreign-address")
      ->group("Faults");

  // Discovery: announcements to the discovery group from the simulator's address.
  tarvo::sim::AnnouncerOptions announcing;
  bool no_announce = false;
  app.add_flag("--no-announce", no_announce, "send no discovery announcements")
      ->group("Discovery");
  app.add_option("--name", announcing.name, "device name in the announcements (empty: none)")
      ->capture_default_str()->group("Discovery");
  app.add_option("--serial", announcing.serial, "serial number in the announcements")
      ->capture_default_str()
      ->transform(whole_number(0, kMax<uint64_t>))
      ->group("Discovery");
  app.add_option("--extra-address", announcing.extra_address,
                 "additional address in the announcements (default: the address)")
      ->check(ipv4_address())
      ->group("Discovery");
  app.add_option("--reply-mode", announcing.reply_mode,
                 "also send a reply with this mode every second")
      ->transform(whole_number(0, kMax<uint16_t>))
      ->group("Discovery");
  app.add_option("--reply-local", announcing.reply_local_address,
                 "host address the replies refer to")
      ->capture_default_str()
      ->check(ipv4_address())
      ->group("Discovery");

  // Further option groups (services beside the device) are added here.

  app.footer("SIGHUP restarts the device: every connection closes and the ports open again, "
             "files and test modes kept.");

  CLI11_PARSE(app, argc, argv);

  if (!conf_path.empty() && !read_file(conf_path, options.conf)) {
    std::fprintf(stderr, "tarvo-sim: cannot read %s\n", conf_path.c_str());
    return 1;
  }

  // The loop thread inherits this mask, so the signals reach sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tarvo::sim::Simulator simulator(options);
  if (const int rc = simulator.start(); rc != 0) {
    std::fprintf(stderr, "tarvo-sim: cannot listen on %s: %s (%s)\n", options.address.c_str(),
                 uv_err_name(rc), uv_strerror(rc));
    return 2;
  }
  std::printf("tarvo-sim: listening on %s ports 1832 and 1833, %s samples\n",
              options.address.c_str(), std::string(format_name(options.format)).c_str());
  std::fflush(stdout);

  std::unique_ptr<tarvo::sim::Announcer> announcer;
  if (!no_announce) {
    announcing.address = options.address;
    try {
      announcer = std::make_unique<tarvo::sim::Announcer>(announcing);
      announcer->start();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "tarvo-sim: cannot announce from %s: %s\n", options.address.c_str(),
                   e.what());
    }
  }

  int received = 0;
  while (sigwait(&signals, &received) == 0 && received == SIGHUP) {
    if (const int rc = simulator.restart(); rc != 0) {
      std::fprintf(stderr, "tarvo-sim: cannot listen again on %s: %s\n", options.address.c_str(),
                   uv_strerror(rc));
      announcer.reset();
      return 2;
    }
    std::printf("tarvo-sim: restarted\n");
    std::fflush(stdout);
  }
  announcer.reset();
  simulator.stop();
  const tarvo::sim::StreamStats stream = simulator.state().stream;
  if (stream.starts > 0) {
    std::printf("tarvo-sim: streams %llu, last: %llu messages, %llu values, %llu left out\n",
                static_cast<unsigned long long>(stream.starts),
                static_cast<unsigned long long>(stream.messages),
                static_cast<unsigned long long>(stream.values),
                static_cast<unsigned long long>(stream.skipped));
  }
  return 0;
}
