// get-conf, put-conf, delete-file, query and stream: one link request each
// (stream: a start and a stop) against a device, from a shell; stream also
// against several devices at once, their links sharing the datagram port.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

#include "commands.h"
#include "link/link.hpp"
#include "link/port_holder.h"
#include "link/wire.h"
#include "settings/settings.h"
#include "tools/options.h"
#include "tools/terminal.h"

using tarvo::settings::DeviceSettings;
using tarvo::settings::UnstorableFieldInFile;

namespace tarvo::cli {
namespace {

using Clock = std::chrono::steady_clock;
using tarvo::settings::kMaxConfBytes;

// How long a link may take to report its open; a host that drops the
// connection attempt would otherwise keep us for the system's TCP time-out.
constexpr auto kOpenDeadline = std::chrono::seconds(10);
// Reply buffer of query: the largest text a device message can carry.
constexpr int32_t kReplyCapacity = 4096;
// Longest command text one DC message carries: the payload holds the 4-byte
// reference and the text with its terminating zero, padded to 4 bytes.
// A longer text would go out as an empty command.
constexpr std::size_t kMaxCommandBytes = tarvo::link::wire::kMaxBuiltPayload - 4 - 1;
// Longest stream run, in seconds (a year): keeps the deadline well inside
// the steady clock's range.
constexpr double kMaxStreamSeconds = 365.0 * 24 * 3600;

// Transfer results that tarvo-sim answers in FR, errno numbers. The link
// passes a device's result on unchanged; a device may use other numbers.
#define DEVICE_FILE_RESULT_MAP(X)    \
  X(2, "no such file")               \
  X(22, "the blocks did not add up") \
  X(27, "the file is too large")

const char* device_file_result_text(int32_t result) {
  switch (result) {
#define DEVICE_FILE_RESULT_CASE(value, text) \
  case value:                                \
    return text;
    DEVICE_FILE_RESULT_MAP(DEVICE_FILE_RESULT_CASE)
#undef DEVICE_FILE_RESULT_CASE
    default:
      return nullptr;
  }
}

// The device's settings file: put-conf checks it before it is stored.
constexpr const char* kConfName = "conf.xml";

struct LinkOptions {
  std::string host;
  std::vector<std::string> hosts;  // stream: one or more
  std::string name = kConfName;
  std::string file;
  std::string text;
  bool force = false;  // put-conf: store an address or frequency that would cut the device off
  double seconds = 1.0;
  uint64_t blocks = 0;  // 0: no limit
  bool print = false;
};

}  // namespace

void say(const std::string& command, const std::string& message) {
  std::cerr << "tarvo-cli: " << command << ": " << message << '\n';
}

namespace {

// "LINK_ERR_REFUSED (-7): ...", or the device's own file-transfer result.
std::string describe_result(int32_t result) {
  if (const char* name = link_result_name(result)) {
    return std::string(name) + " (" + std::to_string(result) + "): " + link_result_text(result);
  }
  const std::string refused = "the device refused the transfer: result " + std::to_string(result);
  if (const char* text = device_file_result_text(result)) return refused + " (" + text + ")";
  return refused + ", a code of its own";
}

}  // namespace

// Opens a link to host and waits for its report. On failure says why,
// sets failure to the exit code and returns an empty session.
tarvo::link::Session open_link(const std::string& command, const std::string& host, int& failure,
                               link_lost_fn lost_fn, void* user) {
  tarvo::link::Opened opened = tarvo::link::open_and_wait(host, kOpenDeadline, lost_fn, user);
  if (opened.up()) return std::move(opened.session);
  failure = kExitNoLink;
  if (!opened.session) {
    in_addr parsed{};
    say(command, uv_inet_pton(AF_INET, host.c_str(), &parsed) == 0
                     ? "cannot set up a link to " + host
                     : host + " is not a dotted-decimal IPv4 address");
  } else if (!opened.reported) {
    say(command, "cannot connect to " + host + ": no answer within " +
                     std::to_string(kOpenDeadline.count()) + " s (" + uv_err_name(UV_ETIMEDOUT) +
                     ")");
  } else {
    std::string why =
        std::string(uv_err_name(opened.status)) + " (" + uv_strerror(opened.status) + ")";
    if (opened.status == UV_EADDRINUSE)
      why += ": " + tarvo::link::udp_port_taken_text(LINK_DATAGRAM_PORT);
    if (opened.status == UV_EALREADY) why += ": this program already has a link to " + host;
    say(command, "cannot connect to " + host + ": " + why);
  }
  return {};
}

// The exit code of a finished request, saying what went wrong.
int request_outcome(const std::string& command, int32_t result) {
  if (result == LINK_OK) return kExitOk;
  say(command, describe_result(result));
  return kExitRequest;
}

namespace {

int get_conf(const LinkOptions& options) {
  std::string bytes;
  {
    int failure = kExitOk;
    const tarvo::link::Session link = open_link("get-conf", options.host, failure);
    if (!link) return failure;
    tarvo::link::Loaded loaded = tarvo::link::load_file(link.get(), options.name.c_str());
    if (loaded.result != LINK_OK) return request_outcome("get-conf", loaded.result);
    bytes = std::move(loaded.text);
  }
  if (options.file.empty()) {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    return kExitOk;
  }
  std::ofstream out(options.file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    say("get-conf", "cannot write " + options.file + ": " + std::strerror(errno));
    return kExitUsage;
  }
  return kExitOk;
}

int put_conf(const LinkOptions& options) {
  std::string bytes;
  // A device's settings file is checked as the window would check it;
  // other files go as they are, of any size the link can count.
  const bool settings = options.name == kConfName;
  const std::size_t most = settings ? kMaxConfBytes : std::numeric_limits<uint32_t>::max();
  if (std::string error; !read_file_bounded(options.file, most, bytes, error)) {
    say("put-conf", error);
    return kExitUsage;
  }
  if (bytes.size() > most) {
    say("put-conf", options.file + " is larger than " + std::to_string(most) + " bytes");
    return kExitUsage;
  }
  if (settings) {
    DeviceSettings read;
    if (!storable("put-conf", UnstorableFieldInFile(bytes, read), read, options.force))
      return kExitUsage;
  }
  int failure = kExitOk;
  const tarvo::link::Session link = open_link("put-conf", options.host, failure);
  if (!link) return failure;
  return request_outcome("put-conf",
                         tarvo::link::store_file(link.get(), options.name.c_str(), bytes));
}

int delete_file(const LinkOptions& options) {
  int failure = kExitOk;
  const tarvo::link::Session link = open_link("delete-file", options.host, failure);
  if (!link) return failure;
  return request_outcome("delete-file", tarvo::link::delete_file(link.get(), options.name.c_str()));
}

int query(const LinkOptions& options) {
  int failure = kExitOk;
  const tarvo::link::Session link = open_link("query", options.host, failure);
  if (!link) return failure;
  const tarvo::link::Reply reply =
      tarvo::link::query(link.get(), options.text.c_str(), kReplyCapacity);
  if (reply.result != LINK_OK) return request_outcome("query", reply.result);
  // Whatever the device says, even an error text, is its answer: the
  // request worked. A person sees whose words they are, and no control
  // byte of them reaches the terminal; a pipe gets the bytes as they came.
  if (tools::stdout_is_terminal()) {
    std::cout << options.host << " replied: " << tools::escape_controls(reply.text) << '\n';
  } else {
    std::cout << reply.text << '\n';
  }
  return kExitOk;
}

// What the stream delivered, counted on the link's I/O thread.
struct StreamTally {
  std::mutex mutex;
  std::condition_variable full;
  uint64_t limit = 0;  // blocks to take; 0: no limit
  bool print = false;
  bool print_failed = false;  // stdout refused a line: the stream ends early
  bool closed = false;        // later blocks are not counted
  uint64_t blocks = 0;
  uint64_t values = 0;
  uint64_t gaps = 0;  // places where sequence numbers were left out
  bool have_sequence = false;
  uint32_t sequence = 0;
  std::string prefix;  // starts every printed line: the host, with several devices
  std::string line;

  static int32_t on_samples(LinkSession*, void* user, const int32_t* values, int32_t count,
                            const LinkStreamMark* mark) {
    auto* self = static_cast<StreamTally*>(user);
    std::lock_guard lock(self->mutex);
    if (self->closed) return 0;
    // A long message comes in several blocks with one sequence number.
    if (self->have_sequence && mark->sequence != self->sequence &&
        mark->sequence != self->sequence + 1) {
      ++self->gaps;
    }
    self->have_sequence = true;
    self->sequence = mark->sequence;
    ++self->blocks;
    self->values += static_cast<uint64_t>(count);
    if (self->print && !self->print_block(values, count, *mark)) self->print_failed = true;
    if (self->print_failed || (self->limit != 0 && self->blocks >= self->limit)) {
      self->closed = true;
      self->full.notify_all();
    }
    return 0;
  }

  // A lost link ends the stream at once; the reason is read afterwards.
  static int32_t on_lost(LinkSession*, void* user, int32_t) {
    auto* self = static_cast<StreamTally*>(user);
    std::lock_guard lock(self->mutex);
    self->closed = true;
    self->full.notify_all();
    return 0;
  }

  // "SEQUENCE STAMP COUNT V0 V1 ..." on stdout; false when it was not taken.
  bool print_block(const int32_t* samples, int32_t count, const LinkStreamMark& mark) {
    line = prefix;
    char number[24];
    auto put = [&](auto value) {
      const auto end = std::to_chars(number, number + sizeof number, value).ptr;
      if (line.size() > prefix.size()) line += ' ';
      line.append(number, end);
    };
    put(mark.sequence);
    put(mark.stamp);
    put(count);
    for (int32_t i = 0; i < count; ++i) put(samples[i]);
    line += '\n';
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  }
};

// One device of a stream command: its link and what its stream delivered.
struct StreamPart {
  std::string host;
  // The tally outlives the link: a block may still come after the stop.
  StreamTally tally;
  tarvo::link::Session link;
  int32_t stopped = LINK_OK;
  double elapsed = 0.0;
};

// The summary line of one device: the tally's fields first, as scripts read
// them; then the link's own figures over the session: sample messages,
// their values, messages missing between sequence numbers, repeats and
// foreign datagrams dropped. With several devices it starts "HOST: ".
void say_stream_summary(const StreamPart& part, bool named) {
  LinkStreamHealth health{};
  link_stream_health(part.link.get(), &health);
  char summary[320];
  std::snprintf(
      summary, sizeof summary,
      "blocks %llu values %llu values/s %.0f gaps %llu messages %llu link-values %llu missing %llu "
      "repeats %llu foreign %llu",
      static_cast<unsigned long long>(part.tally.blocks),
      static_cast<unsigned long long>(part.tally.values),
      part.elapsed > 0 ? static_cast<double>(part.tally.values) / part.elapsed : 0.0,
      static_cast<unsigned long long>(part.tally.gaps),
      static_cast<unsigned long long>(health.messages),
      static_cast<unsigned long long>(health.values), static_cast<unsigned long long>(health.gaps),
      static_cast<unsigned long long>(health.repeats),
      static_cast<unsigned long long>(health.foreign));
  std::cerr << (named ? part.host + ": " : std::string()) << summary << '\n';
}

// Streams from every host at once, each device's stream ending at the
// time, at its block limit or when its link is lost; one summary line per
// device. --print lines of several devices start with the host.
int stream(const LinkOptions& options) {
  const bool named = options.hosts.size() > 1;
  std::vector<std::unique_ptr<StreamPart>> parts;
  for (const std::string& host : options.hosts) {
    auto part = std::make_unique<StreamPart>();
    part->host = host;
    part->tally.limit = options.blocks;
    part->tally.print = options.print;
    if (named) part->tally.prefix = host + " ";
    int failure = kExitOk;
    part->link = open_link("stream", host, failure, &StreamTally::on_lost, &part->tally);
    if (!part->link) return failure;
    parts.push_back(std::move(part));
  }
  for (auto& part : parts) {
    const int32_t result =
        link_stream_start(part->link.get(), &StreamTally::on_samples, &part->tally);
    if (result != LINK_OK) {
      if (named) say("stream", part->host + ": the stream did not start");
      return request_outcome("stream", result);
    }
  }
  const Clock::time_point start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(options.seconds));
  for (auto& part : parts) {
    {
      StreamTally& tally = part->tally;
      std::unique_lock lock(tally.mutex);
      tally.full.wait_until(lock, deadline, [&] { return tally.closed; });
      tally.closed = true;
      part->elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    part->stopped = link_stream_stop(part->link.get());
  }
  std::fflush(stdout);
  for (const auto& part : parts) say_stream_summary(*part, named);
  int outcome = kExitOk;
  for (const auto& part : parts) {
    if (const int32_t reason = link_lost(part->link.get())) {
      // A stream that broke off is no success, whatever the stop said.
      const std::string link = named ? "the link to " + part->host : "the link";
      say("stream", link + " was lost during the stream: " + std::string(link_lost_name(reason)) +
                        " (" + link_lost_text(reason) + ")");
      outcome = kExitNoLink;
    }
  }
  if (outcome != kExitOk) return outcome;
  for (const auto& part : parts)
    if (const int code = request_outcome("stream", part->stopped); code != kExitOk) return code;
  return kExitOk;
}

CLI::App* add_command(CLI::App& app, const char* name, const char* description,
                      const std::shared_ptr<LinkOptions>& options) {
  CLI::App* command = app.add_subcommand(name, description);
  command->add_option("HOST", options->host, "the device's IPv4 address (dotted decimal)")
      ->required();
  return command;
}

}  // namespace

void add_link_commands(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<LinkOptions>();

  CLI::App* get =
      add_command(app, "get-conf", "Read a file (default conf.xml) from a device", options);
  get->add_option("-o,--output", options->file, "write it to FILE instead of stdout");
  get->add_option("--name", options->name, "name of the file on the device")->capture_default_str();
  get->callback([options, &exit_code] { exit_code = get_conf(*options); });

  CLI::App* put =
      add_command(app, "put-conf", "Store FILE on a device as NAME (default conf.xml)", options);
  put->add_option("FILE", options->file, "the file to store")->required()->check(CLI::ExistingFile);
  put->add_option("--name", options->name, "name of the file on the device")->capture_default_str();
  put->add_flag(
      "--force", options->force,
      "store a conf.xml whose address or frequency a device cannot be reached at or run at");
  put->callback([options, &exit_code] { exit_code = put_conf(*options); });

  CLI::App* remove = add_command(app, "delete-file", "Delete a file on a device", options);
  remove->add_option("NAME", options->name, "name of the file on the device")->required();
  remove->callback([options, &exit_code] { exit_code = delete_file(*options); });

  CLI::App* ask =
      add_command(app, "query",
                  "Send a text command and print the device's reply (exit 0 whenever it answers, "
                  "also with an error text)",
                  options);
  ask->add_option("TEXT", options->text, "the command, e.g. \"test.2 sqr\"")
      ->required()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (text.size() <= kMaxCommandBytes) return {};
            return "the command has " + std::to_string(text.size()) +
                   " bytes; one message carries at most " + std::to_string(kMaxCommandBytes);
          },
          ""));
  ask->callback([options, &exit_code] { exit_code = query(*options); });

  CLI::App* samples = app.add_subcommand(
      "stream",
      "Stream samples for a while, from one device or several at once; a summary line per device "
      "goes to stderr");
  samples
      ->add_option("HOST", options->hosts,
                   "the devices' IPv4 addresses (dotted decimal), one or more")
      ->required();
  samples->add_option("--seconds", options->seconds, "stop after S seconds")
      ->capture_default_str()
      ->check(tools::seconds(0.0, kMaxStreamSeconds, false));
  samples->add_option("--blocks", options->blocks, "stop after N delivered blocks")
      ->transform(tools::whole_number(1, std::numeric_limits<uint64_t>::max()));
  samples->add_flag("--print", options->print,
                    "print one line per block: SEQUENCE STAMP COUNT V0 V1 ...");
  samples->callback([options, &exit_code] { exit_code = stream(*options); });
}

}  // namespace tarvo::cli
