// get-conf, put-conf, delete-file, query and stream: one link request each
// (stream: a start and a stop) against a device, from a shell.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <uv.h>

#include "commands.h"
#include "link/link.h"
#include "link/wire.h"
#include "tools/options.h"
#include "tools/terminal.h"

namespace tarvo::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long a link may take to report its open; a host that drops the
// connection attempt would otherwise keep us for the system's TCP time-out.
constexpr auto kOpenDeadline = std::chrono::seconds(10);
// Reply buffer of query: the largest text a device message can carry.
constexpr int32_t kReplyCapacity = 4096;
// Longest command text one DC message carries: the payload holds the 4-byte
// reference and the text with its terminating zero, padded to 4 bytes.
// A longer text would go out as an empty command.
constexpr std::size_t kMaxCommandBytes = linkwire::kMaxBuiltPayload - 4 - 1;
// Longest stream run, in seconds (a year): keeps the deadline well inside
// the steady clock's range.
constexpr double kMaxStreamSeconds = 365.0 * 24 * 3600;

// Transfer results that tarvo-sim answers in FR, errno numbers. The link
// passes a device's result on unchanged; a device may use other numbers.
#define DEVICE_FILE_RESULT_MAP(X)          \
  X(2, "no such file")                     \
  X(22, "the blocks did not add up")       \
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

struct LinkOptions {
  std::string host;
  std::string name = "conf.xml";
  std::string file;
  std::string text;
  double seconds = 1.0;
  uint64_t blocks = 0;  // 0: no limit
  bool print = false;
};

void say(const std::string& command, const std::string& message) {
  std::cerr << "tarvo-cli: " << command << ": " << message << '\n';
}

// "LINK_ERR_REFUSED (-7): ...", or the device's own file-transfer result.
std::string describe_result(int32_t result) {
  if (const char* name = link_result_name(result)) {
    return std::string(name) + " (" + std::to_string(result) + "): " + link_result_text(result);
  }
  const std::string refused = "the device refused the transfer: result " + std::to_string(result);
  if (const char* text = device_file_result_text(result)) return refused + " (" + text + ")";
  return refused + ", a code of its own";
}

// The open report, handed from the link's I/O thread to the waiting caller.
struct OpenReport {
  std::mutex mutex;
  std::condition_variable reported;
  bool done = false;
  int32_t status = 0;

  static int32_t on_open(LinkSession*, void* user, int32_t status) {
    auto* self = static_cast<OpenReport*>(user);
    std::lock_guard lock(self->mutex);
    self->done = true;
    self->status = status;
    self->reported.notify_all();
    return 0;
  }
};

// An open link to a device, closed when it goes out of scope. The open
// report outlives the session, since link_close may still report a
// cancelled open.
class Link {
 public:
  // Opens the link and waits for its report; on failure says why and
  // leaves the exit code in failure().
  Link(const std::string& command, const std::string& host) {
    session_ = link_open(host.c_str(), &OpenReport::on_open, &report_);
    if (!session_) {
      in_addr parsed{};
      say(command, uv_inet_pton(AF_INET, host.c_str(), &parsed) == 0
                       ? "cannot set up a link to " + host
                       : host + " is not a dotted-decimal IPv4 address");
      failure_ = kExitNoLink;
      return;
    }
    std::unique_lock lock(report_.mutex);
    if (!report_.reported.wait_for(lock, kOpenDeadline, [&] { return report_.done; })) {
      say(command, "cannot connect to " + host + ": no answer within " +
                       std::to_string(kOpenDeadline.count()) + " s (" +
                       uv_err_name(UV_ETIMEDOUT) + ")");
      failure_ = kExitNoLink;
    } else if (report_.status < 0) {
      say(command, "cannot connect to " + host + ": " + uv_err_name(report_.status) + " (" +
                       uv_strerror(report_.status) + ")");
      failure_ = kExitNoLink;
    }
  }
  ~Link() {
    if (session_) link_close(session_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  LinkSession* session() const { return session_; }
  int failure() const { return failure_; }

 private:
  OpenReport report_;
  LinkSession* session_ = nullptr;
  int failure_ = kExitOk;
};

// The exit code of a finished request, saying what went wrong.
int request_outcome(const std::string& command, int32_t result) {
  if (result == LINK_OK) return kExitOk;
  say(command, describe_result(result));
  return kExitRequest;
}

int get_conf(const LinkOptions& options) {
  std::string bytes;
  {
    Link link("get-conf", options.host);
    if (link.failure()) return link.failure();
    auto sink = [](LinkSession*, void* user, uint32_t, const uint8_t* data, int32_t count) {
      static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data),
                                              static_cast<std::size_t>(count));
      return int32_t{0};
    };
    const int32_t result = link_file_load(link.session(), options.name.c_str(), sink, &bytes);
    if (result != LINK_OK) return request_outcome("get-conf", result);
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
  if (std::string error; !read_whole_file(options.file, bytes, error)) {
    say("put-conf", error);
    return kExitUsage;
  }
  Link link("put-conf", options.host);
  if (link.failure()) return link.failure();
  auto source = [](LinkSession*, void* user, uint32_t position, uint8_t* buffer,
                   int32_t capacity) {
    const auto& file = *static_cast<const std::string*>(user);
    if (position >= file.size()) return int32_t{0};
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(capacity),
                                                    file.size() - position);
    std::memcpy(buffer, file.data() + position, count);
    return static_cast<int32_t>(count);
  };
  return request_outcome("put-conf",
                         link_file_store(link.session(), options.name.c_str(), source, &bytes));
}

int delete_file(const LinkOptions& options) {
  Link link("delete-file", options.host);
  if (link.failure()) return link.failure();
  return request_outcome("delete-file",
                         link_file_store(link.session(), options.name.c_str(), nullptr, nullptr));
}

int query(const LinkOptions& options) {
  Link link("query", options.host);
  if (link.failure()) return link.failure();
  auto reply = std::make_unique<char[]>(kReplyCapacity);
  const int32_t result =
      link_query(link.session(), options.text.c_str(), reply.get(), kReplyCapacity);
  if (result != LINK_OK) return request_outcome("query", result);
  // Whatever the device says, even an error text, is its answer: the
  // request worked. A person sees whose words they are, and no control
  // byte of them reaches the terminal; a pipe gets the bytes as they came.
  if (tools::stdout_is_terminal()) {
    std::cout << options.host << " replied: " << tools::escape_controls(reply.get()) << '\n';
  } else {
    std::cout << reply.get() << '\n';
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
  bool closed = false;  // later blocks are not counted
  uint64_t blocks = 0;
  uint64_t values = 0;
  uint64_t gaps = 0;     // places where sequence numbers were left out
  bool have_sequence = false;
  uint32_t sequence = 0;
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

  // "SEQUENCE STAMP COUNT V0 V1 ..." on stdout; false when it was not taken.
  bool print_block(const int32_t* values, int32_t count, const LinkStreamMark& mark) {
    line.clear();
    char number[24];
    auto put = [&](auto value) {
      const auto end = std::to_chars(number, number + sizeof number, value).ptr;
      if (!line.empty()) line += ' ';
      line.append(number, end);
    };
    put(mark.sequence);
    put(mark.stamp);
    put(count);
    for (int32_t i = 0; i < count; ++i) put(values[i]);
    line += '\n';
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  }
};

int stream(const LinkOptions& options) {
  // The tally outlives the link: a block may still come after the stop.
  StreamTally tally;
  tally.limit = options.blocks;
  tally.print = options.print;
  Link link("stream", options.host);
  if (link.failure()) return link.failure();
  const int32_t result = link_stream_start(link.session(), &StreamTally::on_samples, &tally);
  if (result != LINK_OK) return request_outcome("stream", result);
  const Clock::time_point start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  double elapsed = 0.0;
  {
    std::unique_lock lock(tally.mutex);
    tally.full.wait_until(lock, deadline, [&] { return tally.closed; });
    tally.closed = true;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  const int32_t stopped = link_stream_stop(link.session());
  std::fflush(stdout);
  char summary[160];
  std::snprintf(summary, sizeof summary, "blocks %llu values %llu values/s %.0f gaps %llu",
                static_cast<unsigned long long>(tally.blocks),
                static_cast<unsigned long long>(tally.values),
                elapsed > 0 ? static_cast<double>(tally.values) / elapsed : 0.0,
                static_cast<unsigned long long>(tally.gaps));
  std::cerr << summary << '\n';
  return request_outcome("stream", stopped);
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

  CLI::App* get = add_command(app, "get-conf", "Read a file (default conf.xml) from a device",
                              options);
  get->add_option("-o,--output", options->file, "write it to FILE instead of stdout");
  get->add_option("--name", options->name, "name of the file on the device")->capture_default_str();
  get->callback([options, &exit_code] { exit_code = get_conf(*options); });

  CLI::App* put = add_command(app, "put-conf", "Store FILE on a device as NAME (default conf.xml)",
                              options);
  put->add_option("FILE", options->file, "the file to store")->required()->check(CLI::ExistingFile);
  put->add_option("--name", options->name, "name of the file on the device")->capture_default_str();
  put->callback([options, &exit_code] { exit_code = put_conf(*options); });

  CLI::App* remove = add_command(app, "delete-file", "Delete a file on a device", options);
  remove->add_option("NAME", options->name, "name of the file on the device")->required();
  remove->callback([options, &exit_code] { exit_code = delete_file(*options); });

  CLI::App* ask = add_command(app, "query", "Send a text command and print the device's reply (exit 0 whenever it answers, "
      "also with an error text)", options);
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

  CLI::App* samples = add_command(
      app, "stream", "Stream samples for a while; a summary line goes to stderr", options);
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
