// The stream recorder fed by hand: frames that span pieces, left-out
// messages and a writer that is behind, read back from the file it wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recording/stream_recorder.h"
#include "recording_read.h"

using tarvo::recording::RecordedChannel;
using tarvo::recording::RecordingWriter;
using tarvo::recording::StreamRecorder;
using tarvo::recording::StreamTally;
using tarvo::recording::WriterThread;

namespace tarvo::stream_recorder_test {
namespace {

using testing::read_recording;

// Three values per frame; channels at positions 0 and 2 are recorded.
constexpr uint32_t kFrameValues = 3;
constexpr double kRate = 1000;  // frames per second: batches of 100 frames
constexpr double kStart = 5000;
const char* const kKeys[] = {"k0", "k1"};

// The value the "device" sends at a stream position: its frame and place.
int32_t sent(uint64_t position) {
  return static_cast<int32_t>((position / kFrameValues) * 16 + position % kFrameValues);
}

struct Message {
  uint32_t sequence;
  size_t values;
};

struct Row {
  const char* name;
  std::vector<Message> messages;  // in order; the stream position follows the sequence numbers
  size_t maxQueuedBytes;
  uint64_t gaps, missedValues, discardedValues;
  bool nothingRecorded;  // the writer counts as behind throughout
};

// Messages of size values with sequence numbers from..to, leaving out the
// numbers in skip.
std::vector<Message> run(uint32_t from, uint32_t to, size_t size, std::vector<uint32_t> skip = {}) {
  std::vector<Message> m;
  for (uint32_t s = from; s <= to; ++s)
    if (std::find(skip.begin(), skip.end(), s) == skip.end()) m.push_back({s, size});
  return m;
}

class StreamRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvo-stream-recorder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StreamRecorderTest, ValuesStayOnTheirChannelsAcrossPiecesAndGaps) {
  const Row rows[] = {
      {"frames across pieces, nothing missing", run(0, 99, 7), size_t{1} << 30, 0, 0, 0, false},
      {"one message missing inside a frame", run(0, 99, 7, {40}), size_t{1} << 30, 1, 7, 2, false},
      {"two runs missing", run(0, 99, 7, {10, 11, 12, 70}), size_t{1} << 30, 2, 28, 5, false},
      {"gaps on frame boundaries lose no value received", run(0, 99, 6, {5, 50, 51}),
       size_t{1} << 30, 2, 18, 0, false},
      {"a message in two pieces",
       [] {
         std::vector<Message> m = run(0, 9, 7);
         m.insert(m.begin() + 5, {4, 5});  // the rest of message 4
         auto tail = run(10, 20, 7);
         m.insert(m.end(), tail.begin(), tail.end());
         return m;
       }(),
       size_t{1} << 30, 0, 0, 0, false},
      {"late copies of passed messages are left out",
       [] {
         std::vector<Message> m = run(0, 30, 7, {20});
         m.insert(m.begin() + 12, {5, 7});
         m.push_back({20, 7});  // after a gap was taken for it
         return m;
       }(),
       size_t{1} << 30, 1, 7, 2, false},
      {"the writer behind: batches dropped whole", run(0, 99, 7), 0, 0, 0, 0, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir_ + "/r" + std::to_string(n++) + ".h5";
    WriterThread thread;
    std::string error;
    auto writer = RecordingWriter::open_file(thread, path, &error);
    ASSERT_TRUE(writer) << error;
    std::vector<RecordedChannel> channels(2);
    for (uint32_t i = 0; i < 2; ++i) {
      channels[i].channel = static_cast<int32_t>(10 + i);
      channels[i].position = 2 * i;
      channels[i].scale = 1;
      channels[i].info.key = kKeys[i];
      channels[i].info.samplingFrequency = static_cast<float>(kRate);
    }
    StreamTally tally;
    uint64_t streamValues = 0;
    {
      StreamRecorder recorder(*writer, channels, kFrameValues, kRate, kStart, row.maxQueuedBytes);
      EXPECT_EQ(recorder.batch_frames(), 100u);
      // The stream position of each message follows from its sequence
      // number: every whole message before it has the row's size.
      uint32_t last = 0;
      uint64_t position = 0;
      size_t inMessage = 0;
      std::vector<int32_t> piece;
      for (const Message& m : row.messages) {
        if (m.sequence < last) {
          // A late copy: values that must not reach the file.
          piece.assign(m.values, -1);
          recorder.take(piece.data(), piece.size(), m.sequence);
          continue;
        }
        if (m.sequence != last) {
          position += (m.sequence - last - 1) * row.messages[0].values + inMessage;
          inMessage = 0;
        }
        last = m.sequence;
        piece.clear();
        for (size_t i = 0; i < m.values; ++i) piece.push_back(sent(position + inMessage + i));
        inMessage += m.values;
        recorder.take(piece.data(), piece.size(), m.sequence);
      }
      streamValues = position + inMessage;
      recorder.finish();
      tally = recorder.tally();
    }
    writer.reset();

    EXPECT_EQ(tally.gaps, row.gaps);
    EXPECT_EQ(tally.missedValues, row.missedValues);
    EXPECT_EQ(tally.discardedValues, row.discardedValues);
    auto recorded = read_recording(path);
    if (row.nothingRecorded) {
      EXPECT_TRUE(recorded.empty());
      EXPECT_EQ(tally.frames, 0u);
      EXPECT_GT(tally.droppedFrames, 0u);
      continue;
    }
    EXPECT_EQ(tally.droppedFrames, 0u);
    // Every value received is recorded but those of frames a gap cut into,
    // and the part of a frame the stream ended in.
    EXPECT_EQ(tally.frames, (streamValues - row.missedValues - row.discardedValues) / kFrameValues);
    ASSERT_EQ(recorded.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const auto& s = recorded.at(kKeys[i]);
      EXPECT_EQ(s.channel, static_cast<int32_t>(10 + i));
      ASSERT_EQ(s.values.size(), tally.frames);
      // Each block's time is the stream time at its end.
      EXPECT_DOUBLE_EQ(s.firstTimeStamp, s.blocks.at(1));
      std::vector<uint64_t> frames = s.frames();
      for (size_t v = 0; v < s.values.size(); ++v) {
        const float want = static_cast<float>(sent(frames[v] * kFrameValues + 2 * i));
        if (s.values[v] != want) {
          ADD_FAILURE() << "value " << v << " is " << s.values[v] << ", not " << want;
          break;
        }
      }
      EXPECT_DOUBLE_EQ(
          s.blocks[1],
          kStart +
              static_cast<double>(s.blocks.size() > 2 ? s.blocks[2] : s.values.size()) / kRate);
    }
  }
}

// Channels split out of frames by their position: runs of four side by
// side and channels alone, with scales and values that round, across
// frames cut by the pieces; every value read back is the one a channel's
// own conversion and scaling gives.
namespace layouts {

constexpr uint32_t kLayoutFrameValues = 9;
constexpr size_t kFrames = 1003;  // not a multiple of four, over several batches

// Any 32-bit pattern: beyond 2^24, where the conversion to float rounds.
int32_t value_at(uint64_t frame, uint32_t place) {
  return static_cast<int32_t>(static_cast<uint32_t>(frame * 2654435761u + place * 40503u + 17));
}

TEST_F(StreamRecorderTest, ChannelsSplitOutByTheirPositionsKeepEveryValue) {
  struct Layout {
    const char* name;
    std::vector<uint32_t> positions;
    size_t piece;  // values per message
  };
  const Layout layouts[] = {
      {"every value of the frame: two runs of four and one alone", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 13},
      {"a run of four between channels alone", {0, 2, 3, 4, 5, 7}, 9},
      {"runs of four from an odd place", {1, 2, 3, 4, 5, 6, 7, 8}, 1000},
      {"no run of four", {0, 2, 4, 6, 8}, 4},
  };
  int n = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string path = dir_ + "/l" + std::to_string(n++) + ".h5";
    WriterThread thread;
    std::string error;
    auto writer = RecordingWriter::open_file(thread, path, &error);
    ASSERT_TRUE(writer) << error;
    std::vector<RecordedChannel> channels(layout.positions.size());
    std::vector<std::string> keys;
    for (size_t i = 0; i < channels.size(); ++i) {
      keys.push_back(std::to_string(layout.positions[i]));
      channels[i].channel = static_cast<int32_t>(layout.positions[i]);
      channels[i].position = layout.positions[i];
      channels[i].scale = i % 2 ? 0.30517578f : -1.7f / static_cast<float>(i + 3);
      channels[i].info.key = keys.back();
      channels[i].info.samplingFrequency = static_cast<float>(kRate);
    }
    std::vector<int32_t> stream;
    for (uint64_t f = 0; f < kFrames; ++f)
      for (uint32_t p = 0; p < kLayoutFrameValues; ++p) stream.push_back(value_at(f, p));
    StreamTally tally;
    {
      StreamRecorder recorder(*writer, channels, kLayoutFrameValues, kRate, kStart,
                              size_t{1} << 30);
      uint32_t sequence = 0;
      for (size_t at = 0; at < stream.size(); at += layout.piece)
        recorder.take(stream.data() + at, std::min(layout.piece, stream.size() - at), sequence++);
      recorder.finish();
      tally = recorder.tally();
    }
    writer.reset();
    EXPECT_EQ(tally.frames, kFrames);
    auto recorded = read_recording(path);
    ASSERT_EQ(recorded.size(), channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
      SCOPED_TRACE(keys[i]);
      const auto& s = recorded.at(keys[i]);
      ASSERT_EQ(s.values.size(), kFrames);
      std::vector<uint64_t> frames = s.frames();
      for (size_t v = 0; v < kFrames; ++v) {
        const float want =
            static_cast<float>(value_at(frames[v], channels[i].position)) * channels[i].scale;
        if (s.values[v] != want) {
          ADD_FAILURE() << "value " << v << " is " << s.values[v] << ", not " << want;
          break;
        }
      }
    }
  }
}

}  // namespace layouts

}  // namespace
}  // namespace tarvo::stream_recorder_test
