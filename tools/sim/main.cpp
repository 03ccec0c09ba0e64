// tarvo-sim: a simulated Tarvo on one IPv4 address, until SIGINT or SIGTERM.
// The command line is a table of options, one row each (name, where the
// value goes, its check, help), read by CLI11.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <uv.h>
#include <CLI/CLI.hpp>

#include "sim/announcer.h"
#include "sim/simulator.h"
#include "tools/options.h"

namespace {

using tarvo::sim::FramingFault;
using tarvo::sim::SampleFormat;
using tarvo::sim::StreamRoute;
using tarvo::tools::ipv4_address;
using tarvo::tools::whole_number;

// Largest value of an option's target type, used as the upper bound so that an accepted number
// always fits, such as 65535 for uint16_t.
template <typename T>
constexpr uint64_t kMax = std::numeric_limits<T>::max();

// What the command line sets.
struct CommandLine {
  tarvo::sim::Options options;
  std::string conf_path;
  tarvo::sim::AnnouncerOptions announcing;
  bool no_announce = false;
};

// A value that is one of a few words, shown as WORD|WORD in the help.
template <typename T>
struct Choice {
  T* target;
  std::map<std::string, T> words;
};

// Where an option's value goes: a bool is a flag, without a value.
using Target = std::variant<bool*, std::string*, uint32_t*, uint64_t*, std::optional<uint16_t>*,
                            Choice<SampleFormat>, Choice<StreamRoute>, Choice<FramingFault>>;

enum class Shown { NoDefault, Default };  // whether the help gives the value at start

// One option of the command line.
struct OptionRow {
  const char* name;
  Target target;
  // Checks the value's text before it is converted; attached as a transform,
  // since whole_number rewrites the text it accepts.
  std::optional<CLI::Validator> check;
  const char* help;
  Shown shown = Shown::NoDefault;
  const char* needs = nullptr;  // another option this one needs
};

CLI::Option* add_target(CLI::App& app, const OptionRow& row, bool* flag) {
  return app.add_flag(row.name, *flag, row.help);
}

template <typename T>
CLI::Option* add_target(CLI::App& app, const OptionRow& row, T* value) {
  CLI::Option* option = app.add_option(row.name, *value, row.help);
  if (row.shown == Shown::Default) option->capture_default_str();
  return option;
}

template <typename T>
CLI::Option* add_target(CLI::App& app, const OptionRow& row, const Choice<T>& choice) {
  std::string words;
  for (const auto& [word, unused] : choice.words) words += (words.empty() ? "" : "|") + word;
  CLI::Option* option =
      app.add_option(row.name, *choice.target, row.help)
          ->transform(CLI::CheckedTransformer(choice.words, CLI::ignore_case).description(""))
          ->type_name(words);
  if (row.shown == Shown::Default) {
    for (const auto& [word, value] : choice.words)
      if (value == *choice.target) option->default_str(word);
  }
  return option;
}

// Adds the rows in order, in the help's group (empty: the general options).
void add_rows(CLI::App& app, const std::string& group, const std::vector<OptionRow>& rows) {
  for (const OptionRow& row : rows) {
    CLI::Option* option =
        std::visit([&](const auto& target) { return add_target(app, row, target); }, row.target);
    if (row.check) option->transform(*row.check);
    if (!group.empty()) option->group(group);
    if (row.needs) option->needs(row.needs);
  }
}

std::vector<OptionRow> general_rows(CommandLine& line) {
  tarvo::sim::Options& o = line.options;
  return {
      {"-a,--address", &o.address, ipv4_address(), "IPv4 address to listen on", Shown::Default},
      {"-c,--conf", &line.conf_path, CLI::ExistingFile,
       "conf.xml to start with (default: a 56-channel Tarvo)"},
      {"-f,--format",
       Choice<SampleFormat>{
           &o.format,
           {{"I2", SampleFormat::I2}, {"I3", SampleFormat::I3}, {"I4", SampleFormat::I4}}},
       {},
       "sample format",
       Shown::Default},
      {"-r,--route",
       Choice<StreamRoute>{&o.route,
                           {{"second", StreamRoute::Second},
                            {"datagram", StreamRoute::Datagram},
                            {"both", StreamRoute::Both}}},
       {},
       "where samples go: the second connection, datagrams, or both",
       Shown::Default},
  };
}

// Faults: each makes the simulator misbehave in one way.
std::vector<OptionRow> fault_rows(CommandLine& line) {
  tarvo::sim::Faults& f = line.options.faults;
  return {
      {"--refuse-second", &f.refuse_second, {}, "do not listen on port 1833"},
      {"--silent", &f.silent, {}, "never answer a request"},
      {"--refuse", &f.refuse, {}, "answer every request with NO"},
      {"--break-framing",
       Choice<FramingFault>{&f.framing,
                            {{"answers", FramingFault::Answers}, {"stream", FramingFault::Stream}}},
       {},
       "send a message of length 7: instead of every answer, or once on the second connection "
       "when a stream starts"},
      {"--drop-after", &f.drop_after_bytes, whole_number(0, kMax<uint64_t>),
       "close each TCP connection once it has sent this many bytes"},
      {"--repeat-samples", &f.repeat_samples, {}, "send every sample message twice"},
      {"--drop-messages", &f.drop_messages, whole_number(2, kMax<uint32_t>),
       "leave out every Nth sample message, as a network losing datagrams would"},
      {"--drop-in-transfer",
       &f.drop_in_transfer,
       {},
       "close both connections in the middle of every file load or store"},
      {"--samples-per-message", &f.samples_per_message, whole_number(1, 2040),
       "samples in every sample message (default: 1024 for I2 and I3, 1020 for I4; at most 2040, "
       "1360 and 1020)"},
      {"--foreign-address", &line.options.foreign_address, ipv4_address(),
       "a second local address to send forged datagrams from (with --flood)"},
      {"--flood", &f.foreign_flood, whole_number(0, kMax<uint32_t>),
       "forged sample datagrams from the foreign address per sample message", Shown::NoDefault,
       "--foreign-address"},
  };
}

// Discovery: announcements to the discovery group from the simulator's address.
std::vector<OptionRow> discovery_rows(CommandLine& line) {
  tarvo::sim::AnnouncerOptions& a = line.announcing;
  return {
      {"--no-announce", &line.no_announce, {}, "send no discovery announcements"},
      {"--name", &a.name, {}, "device name in the announcements (empty: none)", Shown::Default},
      {"--serial", &a.serial, whole_number(0, kMax<uint64_t>), "serial number in the announcements",
       Shown::Default},
      {"--extra-address", &a.extra_address, ipv4_address(),
       "additional address in the announcements (default: the address)"},
      {"--reply-mode", &a.reply_mode, whole_number(0, kMax<uint16_t>),
       "also send a reply with this mode every second"},
      {"--reply-local", &a.reply_local_address, ipv4_address(), "host address the replies refer to",
       Shown::Default},
  };
}

// Reads the whole file unchanged, in binary mode. False means it could not be opened, and bytes is
// then left as it was.
bool read_file(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  bytes = text.str();
  return true;
}

// The announcer from the simulator's address, or none when it cannot send
// (said on stderr) or announcing is off.
std::unique_ptr<tarvo::sim::Announcer> start_announcer(CommandLine& line) {
  if (line.no_announce) return nullptr;
  line.announcing.address = line.options.address;
  try {
    auto announcer = std::make_unique<tarvo::sim::Announcer>(line.announcing);
    announcer->start();
    return announcer;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "tarvo-sim: cannot announce from %s: %s\n", line.options.address.c_str(),
                 e.what());
    return nullptr;
  }
}

// Holds back SIGINT, SIGTERM and SIGHUP for sigwait; the set. Threads
// started afterwards inherit the mask, so the signals reach only sigwait.
sigset_t hold_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Runs the device until SIGINT or SIGTERM, restarting it at SIGHUP; the
// program's exit code.
int serve(CommandLine& line) {
  const tarvo::sim::Options& options = line.options;
  // Before the loop thread starts.
  const sigset_t signals = hold_signals();

  tarvo::sim::Simulator simulator(options);
  if (const int rc = simulator.start(); rc != 0) {
    std::fprintf(stderr, "tarvo-sim: cannot listen on %s: %s (%s)\n", options.address.c_str(),
                 uv_err_name(rc), uv_strerror(rc));
    return 2;
  }
  std::printf("tarvo-sim: listening on %s ports 1832 and 1833, %s samples\n",
              options.address.c_str(), std::string(format_name(options.format)).c_str());
  std::fflush(stdout);

  std::unique_ptr<tarvo::sim::Announcer> announcer = start_announcer(line);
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Tarvo device simulator: serves conf.xml, answers text commands and streams a "
      "generated signal on TCP ports 1832 and 1833 of one IPv4 address"};
  app.set_version_flag("--version", "tarvo-sim " TARVO_VERSION);

  CommandLine line;
  add_rows(app, "", general_rows(line));
  add_rows(app, "Faults", fault_rows(line));
  add_rows(app, "Discovery", discovery_rows(line));
  // Further option groups (services beside the device) are added here.
  app.footer(
      "SIGHUP restarts the device: every connection closes and the ports open again, "
      "files and test modes kept.");

  CLI11_PARSE(app, argc, argv);

  if (!line.conf_path.empty() && !read_file(line.conf_path, line.options.conf)) {
    std::fprintf(stderr, "tarvo-sim: cannot read %s\n", line.conf_path.c_str());
    return 1;
  }
  return serve(line);
}
