// record: the streams of one or more devices straight into an HDF5 file of
// the data server's layout (a group per device), without a window or a
// data server. The channels are described as
// the window describes them to the data server (names, unit, scale and
// keys from the device's conf.xml) and their values scaled the same way.
// Each link's thread splits its stream into its recorder's batches; the
// recording's writer thread does every HDF5 call; this thread waits for
// Ctrl-C, the time or lost links (a lost one ends its device's part
// alone), and shows the progress.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/server_feed.h"
#include "bridge/server_table.h"
#include "commands.h"
#include "device/conf.h"
#include "recording/stream_recorder.h"
#include "settings/settings.h"
#include "tools/options.h"
#include "tools/terminal.h"

using tarvo::bridge::ChannelDescription;
using tarvo::bridge::DescribeChannel;
using tarvo::bridge::ServerFeed;
using tarvo::recording::DeviceInfo;
using tarvo::recording::RecordedChannel;
using tarvo::recording::Recording;
using tarvo::recording::RecordingOptions;
using tarvo::recording::RecordingWriter;
using tarvo::recording::StreamRecorder;
using tarvo::recording::StreamTally;
using tarvo::recording::WriterThread;
using tarvo::settings::DeviceSettings;
using tarvo::settings::kChannelsPerModule;
using tarvo::settings::kConfDeviceType;
using tarvo::settings::kMaxChannels;
using tarvo::settings::ServerChannel;
using tarvo::settings::settings_result_message;
using tarvo::settings::Utf8FromWide;

namespace tarvo::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Longest recording, in seconds (a year): keeps the deadline well inside
// the steady clock's range.
constexpr double kMaxRecordSeconds = 365.0 * 24 * 3600;
// Most bytes of values waiting for the disk per device recorded; past it
// whole batches are dropped and counted. About 0.75 s of a device at its
// top rate.
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
// How often the main thread looks at the link and the file, in ms.
constexpr int kPollMs = 100;

struct RecordOptions {
  std::vector<std::string> hosts;
  std::string file;
  double seconds = 0;  // 0: until Ctrl-C
  std::string channels;
  bool compress = false;
};

// Reads one item of a channel list, "3", "0-7", "B2" (module letter and
// channel 1 to 4) or "C" (all four of a module), into the channels low to
// high; false when it is not understood, with why.
bool parse_channel_item(const std::string& item, uint32_t& low, uint32_t& high, std::string& why) {
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
  if (letter >= 'A' && letter <= 'Z') {
    const uint32_t module = static_cast<uint32_t>(letter - 'A');
    if (item.size() == 1) {
      low = module * kChannelsPerModule;
      high = low + kChannelsPerModule - 1;
    } else if (item.size() == 2 && item[1] >= '1' && item[1] <= '4') {
      low = high = module * kChannelsPerModule + static_cast<uint32_t>(item[1] - '1');
    } else {
      why = "\"" + item + "\" is no channel name";
      return false;
    }
    return true;
  }
  const size_t dash = item.find('-');
  const std::string_view whole(item);
  const std::string_view first = whole.substr(0, dash);
  const std::string_view last = dash == std::string::npos ? whole : whole.substr(dash + 1);
  auto number = [](std::string_view t, uint32_t& v) {
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
  };
  if (!number(first, low) || !number(last, high) || high < low) {
    why = "\"" + item + "\" is no channel or range of channels";
    return false;
  }
  return true;
}

// Reads a comma-separated list of items (parse_channel_item) into channel
// indexes in ascending order without repeats. An empty list: none; nullopt
// when an item is not understood or past the channels there are, with why.
std::optional<std::vector<uint32_t>> parse_channels(const std::string& text, uint32_t count,
                                                    std::string& why) {
  std::vector<bool> chosen(count, false);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) {
      if (end == text.size()) break;
      why = "an empty item";
      return std::nullopt;
    }
    uint32_t low = 0, high = 0;
    if (!parse_channel_item(item, low, high, why)) return std::nullopt;
    if (high >= count) {
      why = "\"" + item + "\" is past the device's " + std::to_string(count) + " channels";
      return std::nullopt;
    }
    for (uint32_t c = low; c <= high; ++c) chosen[c] = true;
  }
  std::vector<uint32_t> list;
  for (uint32_t c = 0; c < count; ++c)
    if (chosen[c]) list.push_back(c);
  return list;
}

// What the link's threads tell the main thread.
struct LinkWatch {
  std::atomic<bool> lost{false};
  StreamRecorder* recorder = nullptr;  // set before the stream starts

  static int32_t on_samples(LinkSession*, void* user, const int32_t* values, int32_t count,
                            const LinkStreamMark* mark) {
    auto* self = static_cast<LinkWatch*>(user);
    if (count > 0) self->recorder->take(values, static_cast<size_t>(count), mark->sequence);
    return 0;
  }
  static int32_t on_lost(LinkSession*, void* user, int32_t) {
    static_cast<LinkWatch*>(user)->lost.store(true);
    return 0;
  }
};

uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// "12.0 s, 268800000 values, 22400000/s, gaps 0, 1075.2 MB".
std::string progress_text(double elapsed, const StreamTally& t, uint64_t bytes) {
  char text[160];
  std::snprintf(text, sizeof text, "%.1f s, %llu values, %.0f/s, gaps %llu, %.1f MB", elapsed,
                static_cast<unsigned long long>(t.values),
                elapsed > 0 ? static_cast<double>(t.values) / elapsed : 0.0,
                static_cast<unsigned long long>(t.gaps), static_cast<double>(bytes) / 1e6);
  return text;
}

// Every phase of a recording returns kExitOk to go on, or the exit code it
// ended the command with, having said why; what it hands on to the next
// phase it fills in.

// What loading and checking hands on: the device's channels as the data
// server is told them.
struct DeviceStream {
  ServerFeed feed;
  uint32_t serial = 0;
  uint32_t count = 0;  // channels the settings describe, at most kMaxChannels
  DeviceSettings settings;
  std::string conf;  // the device's conf.xml as read, for the recording
};

// Loads the device's conf.xml and checks that it streams something.
int load_and_check(const tarvo::link::Session& link, const std::string& host,
                   DeviceStream& stream) {
  device::DeviceConf conf;
  // Loaded here rather than by conf.load: the recording keeps the file's
  // bytes as they came. Only a clean transfer: a device's own result ends
  // the command.
  device::LinkFiles files(link.get());
  tarvo::link::Loaded loaded = files.load("conf.xml", tarvo::link::kSettingsLoadLimit);
  if (loaded.result != LINK_OK) return request_outcome("record", loaded.result);
  const device::ConfRead read = conf.read(loaded.text, host);
  if (!read.ok()) {
    say("record", std::string("conf.xml refused: ") + settings_result_message(read.check));
    return kExitBadSettings;
  }
  const DeviceSettings& settings = conf.settings();
  stream.serial = conf.serial();
  stream.feed.Rebuild(settings, stream.serial);
  stream.count = std::min(settings.channelCount, kMaxChannels);
  stream.settings = settings;
  stream.conf = std::move(loaded.text);
  if (stream.feed.enabledChannelCount == 0 || !(stream.feed.sampleRate > 0)) {
    say("record",
        "the device streams nothing: no channel is on, or it names no sampling frequency");
    return kExitBadSettings;
  }
  return kExitOk;
}

// Channel c, the value at position in a frame, described as the window
// describes it to the data server.
RecordedChannel describe_channel(const DeviceStream& stream, uint32_t c, uint32_t position) {
  const ServerChannel& s = stream.feed.serverChannels[c];
  const ChannelDescription d = DescribeChannel(s, c, stream.serial, stream.feed.sampleRate);
  RecordedChannel r;
  r.channel = static_cast<int32_t>(c);
  r.position = position;
  r.scale = s.sensitivity;
  r.info = {d.name,  d.unit,       d.device,   d.key,  d.samplingFrequency,
            d.level, d.resolution, d.constant, d.state};
  r.info.gain = stream.settings.channels[c].gain;
  r.info.icp = stream.settings.channels[c].icp ? 1 : 0;
  return r;
}

// The channels of list (empty: all) among those the device streams, in
// ascending index, each with the position of its value in a frame. A
// chosen channel that is off ends the command.
int choose_channels(const DeviceStream& stream, const std::string& list,
                    std::vector<RecordedChannel>& channels) {
  const bool all = list.empty();
  std::vector<uint32_t> chosen;
  if (!all) {
    std::string why;
    auto parsed = parse_channels(list, stream.count, why);
    if (!parsed) {
      say("record", "--channels: " + why);
      return kExitUsage;
    }
    chosen = std::move(*parsed);
  }
  uint32_t position = 0;
  for (uint32_t c = 0; c < stream.count; ++c) {
    const ServerChannel& s = stream.feed.serverChannels[c];
    const bool wanted = all || std::binary_search(chosen.begin(), chosen.end(), c);
    if (!s.enabled) {
      if (wanted && !all) {
        say("record", "channel " + std::to_string(c) + " (" + Utf8FromWide(s.name) +
                          ") is off in the device's conf.xml");
        return kExitUsage;
      }
      continue;
    }
    if (wanted) channels.push_back(describe_channel(stream, c, position));
    ++position;
  }
  if (channels.empty()) {
    say("record", "--channels chose no channel");
    return kExitUsage;
  }
  return kExitOk;
}

// One device of the recording: its link and stream, its recorder, and what
// its part hands on to the summary.
struct DevicePart {
  std::string host;
  std::string name;  // the device as the file names it
  LinkWatch watch;
  tarvo::link::Session link;
  DeviceStream stream;
  std::vector<RecordedChannel> channels;
  std::unique_ptr<StreamRecorder> recorder;
  int32_t started = LINK_OK;      // the stream start's result
  Clock::time_point start;        // when the start was asked for
  bool running = false;           // the stream runs and its values are taken
  const char* ended = "stopped";  // "done" when the time ran out
  double elapsed = 0;             // seconds from the stream's start to its stop
  StreamTally tally;              // values and frames: what the file holds
  int32_t stopped = LINK_OK;      // the stream stop's result
  int32_t lostReason = 0;         // why the link was lost; 0: it was not
};

using Parts = std::vector<std::unique_ptr<DevicePart>>;

// The sum of every device's figures, for the progress line.
StreamTally total_tally(const Parts& parts) {
  StreamTally sum;
  for (const auto& part : parts) {
    if (!part->recorder) continue;
    const StreamTally t = part->recorder->tally();
    sum.values += t.values;
    sum.gaps += t.gaps;
  }
  return sum;
}

// Stops one device's stream and closes its link, then hands over what its
// recorder holds; the others go on.
void finish_part(DevicePart& part, const char* ended) {
  if (!part.running) return;
  part.running = false;
  part.ended = ended;
  part.elapsed = std::chrono::duration<double>(Clock::now() - part.start).count();
  part.stopped = link_stream_stop(part.link.get());
  part.lostReason = link_lost(part.link.get());
  // The link goes first: after the stop one more block may still come.
  part.link.close();
  part.recorder->finish();
  part.tally = part.recorder->tally();
  part.recorder.reset();
}

// Shows the progress until Ctrl-C, a failed file, the end of the time
// (seconds from start; 0: none) or the loss of every link; a device whose
// link is lost ends its part at once.
void watch_until_end(tools::Interrupts& interrupts, Parts& parts, const RecordingWriter& writer,
                     double seconds, Clock::time_point start, bool showProgress) {
  Clock::time_point nextProgress = start + std::chrono::seconds(1);
  for (;;) {
    if (interrupts.wait_for(kPollMs)) return;
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    bool running = false;
    for (auto& part : parts) {
      if (part->running && part->watch.lost.load()) finish_part(*part, "stopped");
      running = running || part->running;
    }
    if (!running || writer.failed()) return;
    if (seconds > 0 && elapsed >= seconds) {
      for (auto& part : parts) finish_part(*part, "done");
      return;
    }
    if (showProgress && now >= nextProgress) {
      std::fprintf(stderr, "\r%s  ",
                   progress_text(elapsed, total_tally(parts), file_size(writer.path())).c_str());
      std::fflush(stderr);
      nextProgress += std::chrono::seconds(1);
    }
  }
}

// Starts every device's stream at once, each on a thread of its own, so
// that they start as close together as the requests allow; each device's
// block times count from the host's clock read just before its own start.
void start_streams(Parts& parts, RecordingWriter& writer) {
  // The writer's queue holds every device's values: each may fill its share.
  const size_t maxQueued = kMaxQueuedBytes * parts.size();
  std::mutex lock;
  std::condition_variable go;
  bool ready = false;
  std::vector<std::thread> starters;
  for (auto& owned : parts) {
    DevicePart* part = owned.get();
    starters.emplace_back([part, maxQueued, &writer, &lock, &go, &ready] {
      {
        std::unique_lock held(lock);
        go.wait(held, [&] { return ready; });
      }
      const double startTime =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      part->recorder = std::make_unique<StreamRecorder>(
          writer, part->channels, part->stream.feed.enabledChannelCount,
          part->stream.feed.sampleRate, startTime, maxQueued);
      part->watch.recorder = part->recorder.get();
      part->start = Clock::now();
      part->started = link_stream_start(part->link.get(), &LinkWatch::on_samples, &part->watch);
      part->running = part->started == LINK_OK;
    });
  }
  {
    std::lock_guard held(lock);
    ready = true;
  }
  go.notify_all();
  for (std::thread& starter : starters) starter.join();
}

// Records the streams of the opened links into the new file until they end;
// what the file holds is counted into each part. failure: why the file
// failed, if it did.
int record_streams(tools::Interrupts& interrupts, Parts& parts, const RecordOptions& options,
                   std::string& path, std::string& failure) {
  WriterThread writerThread;
  std::string error;
  RecordingOptions written;
  written.compress = options.compress;
  std::unique_ptr<RecordingWriter> writer =
      RecordingWriter::open_file(writerThread, options.file, &error, "tarvo-cli record", written);
  if (!writer) {
    say("record", "cannot record: " + error);
    return kExitUsage;
  }
  for (const auto& part : parts) {
    DeviceInfo device;
    device.address = part->host;
    device.typeCode = kConfDeviceType;
    device.serial = part->stream.serial;
    writer->post([name = part->name, device, xml = part->stream.conf](Recording& r) {
      r.describe_device(name, device, xml);
    });
  }
  start_streams(parts, *writer);
  for (const auto& part : parts) {
    if (part->started == LINK_OK) continue;
    say("record", part->host + ": the stream did not start");
    for (auto& other : parts) {
      finish_part(*other, "stopped");
      other->link.close();  // no block reaches a recorder from here
      other->recorder.reset();
    }
    return request_outcome("record", part->started);
  }

  const Clock::time_point start = Clock::now();
  const bool showProgress = tools::stderr_is_terminal();
  watch_until_end(interrupts, parts, *writer, options.seconds, start, showProgress);
  for (auto& part : parts) finish_part(*part, "stopped");
  // Every value taken is written and the file closed before the summary,
  // which counts what the file holds: values lost to a full disk are not.
  writer->finish();
  writerThread.drain();
  // One device: the file's own count. Several share the file, so each
  // counts what its recorder handed over, unless the file failed.
  if (parts.size() == 1) {
    DevicePart& only = *parts.front();
    only.tally.values = writer->values_stored();
    only.tally.frames = only.channels.empty() ? 0 : only.tally.values / only.channels.size();
  }
  failure = writer->failed() ? writer->failure() : std::string();
  path = writer->path();
  writer.reset();
  if (showProgress) std::fputc('\n', stderr);
  return kExitOk;
}

// The summary line of each device, and the exit code of how the recording
// ended: a failed file, then any lost link (each named), then a failed stop.
int summarise(const Parts& parts, const std::string& path, const std::string& failure) {
  for (const auto& part : parts) {
    const StreamTally& tally = part->tally;
    // With several devices each line names its device's address.
    const std::string whose = parts.size() > 1 ? " " + part->host : std::string();
    std::fprintf(stderr,
                 "%s %s%s: %s, channels %zu, frames %llu, missed %llu, discarded %llu, dropped "
                 "%llu\n",
                 part->ended, path.c_str(), whose.c_str(),
                 progress_text(part->elapsed, tally, file_size(path)).c_str(),
                 part->channels.size(), static_cast<unsigned long long>(tally.frames),
                 static_cast<unsigned long long>(tally.missedValues),
                 static_cast<unsigned long long>(tally.discardedValues),
                 static_cast<unsigned long long>(tally.droppedFrames));
  }
  if (!failure.empty()) {
    say("record", failure);
    return kExitUsage;
  }
  int outcome = kExitOk;
  for (const auto& part : parts) {
    if (const int32_t reason = part->lostReason; reason != 0) {
      const std::string link = parts.size() > 1 ? "the link to " + part->host : "the link";
      say("record", link + " was lost during the recording: " + link_lost_name(reason) + " (" +
                        link_lost_text(reason) + "); " + path + " holds what came before");
      outcome = kExitNoLink;
    }
  }
  if (outcome != kExitOk) return outcome;
  for (const auto& part : parts)
    if (part->stopped != LINK_OK) return request_outcome("record", part->stopped);
  return kExitOk;
}

// Gives each device's channels their place in the file. One device keeps
// the channel indexes as they are; with several, the recording tells
// channels apart by number, so each device's get a range of their own and
// carry their index on the device beside it. Devices the file would name
// alike (one serial number) are told apart by their address.
void place_devices(Parts& parts) {
  for (size_t i = 0; i < parts.size(); ++i) {
    DevicePart& part = *parts[i];
    part.name = ServerFeed::DeviceName(part.stream.serial);
    bool taken = false;
    for (size_t j = 0; j < i; ++j) taken = taken || parts[j]->name == part.name;
    const std::string own = taken ? part.name + " " + part.host : part.name;
    for (RecordedChannel& c : part.channels) {
      if (own != part.name && c.info.name.rfind(part.name, 0) == 0)
        c.info.name = own + c.info.name.substr(part.name.size());
      c.info.device = own;
      if (parts.size() > 1) {
        c.info.index = c.channel;
        c.channel += static_cast<int32_t>(i * kMaxChannels);
      }
    }
    part.name = own;
  }
}

int record(const RecordOptions& options) {
  // Before any thread: the link's and the writer's threads then leave
  // Ctrl-C to this one.
  tools::Interrupts interrupts;
  for (size_t i = 0; i < options.hosts.size(); ++i)
    if (std::find(options.hosts.begin(), options.hosts.begin() + static_cast<std::ptrdiff_t>(i),
                  options.hosts[i]) != options.hosts.begin() + static_cast<std::ptrdiff_t>(i)) {
      say("record", options.hosts[i] + " is given twice: one device, one part of the recording");
      return kExitUsage;
    }
  Parts parts;
  for (const std::string& host : options.hosts) {
    auto part = std::make_unique<DevicePart>();
    part->host = host;
    int failure = kExitOk;
    part->link = open_link("record", host, failure, &LinkWatch::on_lost, &part->watch);
    if (!part->link) return failure;
    if (const int ended = load_and_check(part->link, host, part->stream); ended != kExitOk)
      return ended;
    if (const int ended = choose_channels(part->stream, options.channels, part->channels);
        ended != kExitOk)
      return ended;
    parts.push_back(std::move(part));
  }
  // Each channel's sensor as the user's table has it now, by the channel's
  // index on its own device.
  const sensors::Table sensorTable = user_sensors("record");
  for (auto& part : parts)
    for (RecordedChannel& c : part->channels)
      c.info.sensor = sensorTable.find(part->stream.serial, c.channel);
  place_devices(parts);
  // Ctrl-C while the links came up: nothing is recorded.
  if (interrupts.wait_for(0)) {
    say("record", "interrupted before the recording began");
    return kExitOk;
  }
  std::string path, failure;
  const int ended = record_streams(interrupts, parts, options, path, failure);
  if (ended != kExitOk) return ended;
  return summarise(parts, path, failure);
}

}  // namespace

void add_record_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<RecordOptions>();
  CLI::App* command = app.add_subcommand(
      "record",
      "Record the streams of one or more devices into an HDF5 file of the data server's layout "
      "(a group per device) until Ctrl-C or the time; progress on a terminal, a summary line per "
      "device on stderr");
  command
      ->add_option("HOST", options->hosts,
                   "the devices' IPv4 addresses (dotted decimal), one or more, each a device of "
                   "its own")
      ->required();
  command
      ->add_option("-o,--output", options->file,
                   "the new HDF5 file (an existing one is never overwritten)")
      ->required();
  command->add_option("--seconds", options->seconds, "stop after S seconds (default: at Ctrl-C)")
      ->check(tools::seconds(0.0, kMaxRecordSeconds, false));
  command->add_option("--channels", options->channels,
                      "the channels to record of each device, of those it streams: indexes, "
                      "ranges and names, e.g. 0-3,B2,C (default: all)");
  command->add_flag("--compress", options->compress,
                    "compress the values (deflate): smaller files for more CPU");
  command->callback([options, &exit_code] { exit_code = record(*options); });
}

}  // namespace tarvo::cli
