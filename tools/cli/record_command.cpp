// record: a device's stream straight into an HDF5 file of the data server's
// layout, without a window or a data server. The channels are described as
// the window describes them to the data server (names, unit, scale and
// keys from the device's conf.xml) and their values scaled the same way.
// The link's thread splits the stream into the recorder's batches; the
// recording's writer thread does every HDF5 call; this thread waits for
// Ctrl-C, the time or a lost link, and shows the progress.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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
// Most bytes of values waiting for the disk; past it whole batches are
// dropped and counted. About 0.75 s of a device at its top rate.
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
// How often the main thread looks at the link and the file, in ms.
constexpr int kPollMs = 100;

struct RecordOptions {
  std::string host;
  std::string file;
  double seconds = 0;  // 0: until Ctrl-C
  std::string channels;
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

// What recording hands on to the summary.
struct Recorded {
  const char* ended = "stopped";  // "done" when the time ran out
  double elapsed = 0;             // seconds from the stream's start to its stop
  StreamTally tally;              // values and frames: what the file holds
  size_t channelCount = 0;
  std::string path;
  bool failed = false;  // the file failed, and why
  std::string failure;
  int32_t stopped = LINK_OK;  // the stream stop's result
  int32_t lostReason = 0;     // why the link was lost; 0: it was not
};

// Shows the progress until Ctrl-C, a lost link, a failed file or the end of
// the time (seconds from start; 0: none). "done" when the time ran out.
const char* watch_until_end(tools::Interrupts& interrupts, const LinkWatch& watch,
                            const RecordingWriter& writer, const StreamRecorder& recorder,
                            double seconds, Clock::time_point start, bool showProgress) {
  Clock::time_point nextProgress = start + std::chrono::seconds(1);
  for (;;) {
    if (interrupts.wait_for(kPollMs)) return "stopped";
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (watch.lost.load() || writer.failed()) return "stopped";
    if (seconds > 0 && elapsed >= seconds) return "done";
    if (showProgress && now >= nextProgress) {
      std::fprintf(stderr, "\r%s  ",
                   progress_text(elapsed, recorder.tally(), file_size(writer.path())).c_str());
      std::fflush(stderr);
      nextProgress += std::chrono::seconds(1);
    }
  }
}

// Stops the stream and closes the link, then the file, and counts what it
// holds into recorded.
void finish_recording(tarvo::link::Session& link, std::unique_ptr<StreamRecorder>& recorder,
                      std::unique_ptr<RecordingWriter>& writer, WriterThread& writerThread,
                      Recorded& recorded) {
  recorded.stopped = link_stream_stop(link.get());
  recorded.lostReason = link_lost(link.get());
  // The link goes first: after the stop one more block may still come.
  link.close();
  recorder->finish();
  recorded.tally = recorder->tally();
  // Every value taken is written and the file closed before the summary,
  // which counts what the file holds: values lost to a full disk are not.
  recorder.reset();
  writer->finish();
  writerThread.drain();
  recorded.tally.values = writer->values_stored();
  recorded.tally.frames = recorded.tally.values / recorded.channelCount;
  recorded.failed = writer->failed();
  recorded.failure = recorded.failed ? writer->failure() : std::string();
  recorded.path = writer->path();
  writer.reset();
}

// Records the stream of the opened link into the new file until it ends.
int record_stream(tarvo::link::Session opened, tools::Interrupts& interrupts, LinkWatch& watch,
                  const DeviceStream& stream, std::vector<RecordedChannel> channels,
                  const RecordOptions& options, Recorded& recorded) {
  WriterThread writerThread;
  std::unique_ptr<RecordingWriter> writer;
  std::unique_ptr<StreamRecorder> recorder;
  // Declared last, closed first: no sample reaches the recorder after it.
  tarvo::link::Session link = std::move(opened);
  std::string error;
  writer = RecordingWriter::open_file(writerThread, options.file, &error, "tarvo-cli record");
  if (!writer) {
    say("record", "cannot record: " + error);
    return kExitUsage;
  }
  DeviceInfo device;
  device.address = options.host;
  device.typeCode = kConfDeviceType;
  device.serial = stream.serial;
  writer->post([name = ServerFeed::DeviceName(stream.serial), device,
                xml = stream.conf](Recording& r) { r.describe_device(name, device, xml); });
  recorded.channelCount = channels.size();
  const double startTime =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  recorder = std::make_unique<StreamRecorder>(*writer, std::move(channels),
                                              stream.feed.enabledChannelCount,
                                              stream.feed.sampleRate, startTime, kMaxQueuedBytes);
  watch.recorder = recorder.get();
  const int32_t started = link_stream_start(link.get(), &LinkWatch::on_samples, &watch);
  if (started != LINK_OK) return request_outcome("record", started);

  const Clock::time_point start = Clock::now();
  const bool showProgress = tools::stderr_is_terminal();
  recorded.ended =
      watch_until_end(interrupts, watch, *writer, *recorder, options.seconds, start, showProgress);
  recorded.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  finish_recording(link, recorder, writer, writerThread, recorded);
  if (showProgress) std::fputc('\n', stderr);
  return kExitOk;
}

// The summary line, and the exit code of how the recording ended.
int summarise(const Recorded& recorded) {
  const StreamTally& tally = recorded.tally;
  std::fprintf(stderr,
               "%s %s: %s, channels %zu, frames %llu, missed %llu, discarded %llu, dropped %llu\n",
               recorded.ended, recorded.path.c_str(),
               progress_text(recorded.elapsed, tally, file_size(recorded.path)).c_str(),
               recorded.channelCount, static_cast<unsigned long long>(tally.frames),
               static_cast<unsigned long long>(tally.missedValues),
               static_cast<unsigned long long>(tally.discardedValues),
               static_cast<unsigned long long>(tally.droppedFrames));
  if (recorded.failed) {
    say("record", recorded.failure);
    return kExitUsage;
  }
  if (recorded.lostReason != 0) {
    const int32_t reason = recorded.lostReason;
    say("record", "the link was lost during the recording: " + std::string(link_lost_name(reason)) +
                      " (" + link_lost_text(reason) + "); " + recorded.path +
                      " holds what came before");
    return kExitNoLink;
  }
  return request_outcome("record", recorded.stopped);
}

int record(const RecordOptions& options) {
  // Before any thread: the link's and the writer's threads then leave
  // Ctrl-C to this one.
  tools::Interrupts interrupts;
  LinkWatch watch;
  int failure = kExitOk;
  tarvo::link::Session link =
      open_link("record", options.host, failure, &LinkWatch::on_lost, &watch);
  if (!link) return failure;

  DeviceStream stream;
  if (const int ended = load_and_check(link, options.host, stream); ended != kExitOk) return ended;
  std::vector<RecordedChannel> channels;
  if (const int ended = choose_channels(stream, options.channels, channels); ended != kExitOk)
    return ended;
  // Ctrl-C while the link came up: nothing is recorded.
  if (interrupts.wait_for(0)) {
    say("record", "interrupted before the recording began");
    return kExitOk;
  }
  Recorded recorded;
  const int ended = record_stream(std::move(link), interrupts, watch, stream, std::move(channels),
                                  options, recorded);
  if (ended != kExitOk) return ended;
  return summarise(recorded);
}

}  // namespace

void add_record_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<RecordOptions>();
  CLI::App* command = app.add_subcommand(
      "record",
      "Record a device's stream into an HDF5 file of the data server's layout until Ctrl-C or the "
      "time; progress on a terminal, a summary line on stderr");
  command->add_option("HOST", options->host, "the device's IPv4 address (dotted decimal)")
      ->required();
  command
      ->add_option("-o,--output", options->file,
                   "the new HDF5 file (an existing one is never overwritten)")
      ->required();
  command->add_option("--seconds", options->seconds, "stop after S seconds (default: at Ctrl-C)")
      ->check(tools::seconds(0.0, kMaxRecordSeconds, false));
  command->add_option("--channels", options->channels,
                      "the channels to record, of those the device streams: indexes, ranges and "
                      "names, e.g. 0-3,B2,C (default: all)");
  command->callback([options, &exit_code] { exit_code = record(*options); });
}

}  // namespace tarvo::cli
