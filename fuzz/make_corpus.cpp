// Writes the seed corpora of the fuzz targets from the wire-format builders:
//   fuzz_make_corpus CONF_XML OUT_DIR
// CONF_XML is the simulator's 56-channel conf.xml; OUT_DIR/<target>/<seed>
// is written for every target. Run by hand when a format changes, e.g.
//   build/fuzz/fuzz/fuzz_make_corpus tools/sim/conf-56.xml fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge/dispatch_protocol.h"
#include "catalogue/catalogue.h"
#include "codec/byte_order.h"
#include "discovery/datagram.h"
#include "link/wire.h"
#include "link_program.h"

using tarvo::bridge::DispatchKind;
using tarvo::bridge::DispatchWriter;
using tarvo::catalogue::kTarvoDeviceType;
using tarvo::discovery::DiscoveryDatagram;
using tarvo::discovery::encode_discovery_datagram;
using tarvo::discovery::kDiscoveryAnnouncement;
using tarvo::discovery::kDiscoveryReply;

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using tarvo::bridge::DATASERVER_ERR_CHANNEL;
using tarvo::bridge::kDispatchAllocateChannels;
using tarvo::bridge::kDispatchCheckServer;
using tarvo::bridge::kDispatchGetServerTime;
using tarvo::bridge::kDispatchPutData;
using tarvo::bridge::kDispatchReleaseChannels;
using tarvo::bridge::kDispatchSetChannelId;
using tarvo::bridge::kDispatchSetChannelParams;

namespace {

// Set once by main() before the seed functions run; until then it is empty and seeds would land
// relative to the working directory.
fs::path out_dir;

// Writes one seed, replacing a file of the same name. Nothing is deleted, so a seed that is
// renamed here leaves its old file behind in the corpus.
void write_seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = out_dir / target;
  fs::create_directories(dir);
  // Binary mode keeps a 0x0A byte in a seed from being widened on platforms that translate line
  // ends.
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// A chunk of a program: its 16-bit length, little-endian, then its bytes.
void append_chunk(Bytes& to, const Bytes& bytes) {
  to.resize(to.size() + 2);
  // The length field has 16 bits, so a chunk must stay at or below 65535 bytes to be read back
  // whole. 700 bytes are stored as BC 02.
  tarvo::codec::store_le(to.data() + to.size() - 2, static_cast<uint16_t>(bytes.size()));
  append(to, bytes);
}

// --- link messages and programs -------------------------------------------

using namespace tarvo::link::wire;
using namespace fuzzlink;

// Variable-length data for message(). ref_pos lies in the fixed part and must stay clear of the
// positions given as words: samples() has its word at 0 and its block at 4.
struct Block {
  std::size_t ref_pos;
  Bytes bytes;
  BlockKind kind;
};

// Builds one whole link message: words go into the fixed part at their byte positions, then the
// blocks are appended in order.
Bytes message(uint16_t code, uint16_t id, uint16_t fixed_size,
              const std::vector<std::pair<std::size_t, uint32_t>>& words,
              const std::vector<Block>& blocks = {}) {
  Bytes frame(65536);
  // The builder takes id before code, the reverse of message(); both are 16-bit numbers, so a swap
  // would compile. Its last argument is the room behind the header.
  MessageBuilder builder(frame, id, code, fixed_size, frame.size() - kHeaderSize);
  for (const auto& [pos, value] : words) builder.put_u32(pos, value);
  for (const auto& b : blocks)
    builder.append_block(b.ref_pos, b.bytes.data(), b.bytes.size(), b.kind);
  // finish() gives the real message length, which cuts the oversized scratch buffer down to what
  // is sent.
  frame.resize(builder.finish());
  return frame;
}

// A sample message for the stream that a fresh core starts, hence kStreamId. The filler depends on
// position and sequence, so misplaced bytes show: sequence 1 gives 1, 38, 75 and so on, modulo
// 256.
Bytes samples(uint16_t code, uint32_t sequence, std::size_t bytes) {
  Bytes block(bytes);
  for (std::size_t i = 0; i < bytes; ++i) block[i] = static_cast<uint8_t>(i * 37 + sequence);
  return message(code, kStreamId, 8, {{0, sequence}}, {{4, block, BlockKind::Data}});
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Spells a program for fuzz_link_session by appending bytes in call order. Nothing checks that
// operands fit their operation, so each op() must be followed by exactly what link_program.h lists
// for it.
class LinkProgram {
 public:
  LinkProgram& op(uint8_t o) {
    bytes_.push_back(o);
    return *this;
  }
  LinkProgram& feed(Op channel, const Bytes& data) {
    op(channel);
    return chunk(data);
  }
  LinkProgram& chunk(const Bytes& data) {
    append_chunk(bytes_, data);
    return *this;
  }
  // Adds bytes without a length, for operands and store data. Braces and parentheses differ here:
  // {16} is one byte of value 16, while Bytes(64, 'x') is 64 bytes.
  LinkProgram& raw(const Bytes& data) {
    append(bytes_, data);
    return *this;
  }
  // The reference ends with the program it came from, so a temporary LinkProgram must be used up
  // within the same expression, as the write_seed() calls do.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

void link_seeds() {
  const std::string t = "fuzz_link_session";
  // Sequence 3 is sent twice on purpose, and the last sample message has an empty block.
  write_seed(t, "stream_widths",
             LinkProgram()
                 .op(StartStream)
                 .feed(FeedSecond, samples(kI2, 1, 64))
                 .feed(FeedSecond, samples(kI3, 2, 63))
                 .feed(FeedSecond, samples(kI4, 3, 64))
                 .feed(FeedSecond, samples(kI4, 3, 64))
                 .feed(FeedSecond, message(kST, kStreamId, 8, {{0, 4}, {4, 1}}))
                 .feed(FeedSecond, samples(kI4, 5, 0))
                 .op(StopStream)
                 .bytes());
  // Two messages in one stream, cut at byte 700 inside the first. The first feed leaves a partial
  // message held; the second completes it and brings the next one whole.
  Bytes two = samples(kI4, 1, 1000);
  append(two, samples(kI2, 2, 3000));
  const Bytes first(two.begin(), two.begin() + 700), second(two.begin() + 700, two.end());
  write_seed(
      t, "stream_split",
      LinkProgram().op(StartStream).feed(FeedSecond, first).feed(FeedSecond, second).bytes());
  // The 9000-byte block exceeds the 4096 bytes the plain framing can gather, so it goes as a
  // datagram, which skips the framing check.
  write_seed(t, "stream_datagram",
             LinkProgram()
                 .op(StartStream)
                 .feed(FeedDatagram, samples(kI2, 1, 4080))
                 .feed(FeedDatagram, samples(kI3, 2, 9000))
                 .feed(FeedCommand, samples(kI4, 3, 16))
                 .bytes());
  // The feeds run inside the load's wait. The second block's first word is 8, the length of
  // "<Config>". A budget of 255 lets 4080 bytes through, far above the 17 sent.
  write_seed(t, "load",
             LinkProgram()
                 .op(ArmLoad)
                 .raw({255})
                 .feed(FeedCommand,
                       message(kFD, kFileId, 8, {{0, 0}}, {{4, text("<Config>"), BlockKind::Data}}))
                 .feed(FeedCommand, message(kFD, kFileId, 8, {{0, 8}},
                                            {{4, text("</Config>"), BlockKind::Data}}))
                 .feed(FeedCommand, message(kFR, kFileId, 8, {{0, 0}, {4, 0}}))
                 .bytes());
  write_seed(
      t, "load_refused",
      LinkProgram().op(ArmLoad).raw({1}).feed(FeedDatagram, message(kNO, kFileId, 0, {})).bytes());
  // Capacity bytes 63 and 2 become 64 and 3, as the target takes the value modulo 64 and adds 1.
  // No stream runs, so each query gets a fresh core and both answers can use kQueryId.
  write_seed(
      t, "query",
      LinkProgram()
          .op(ArmQuery)
          .raw({63})
          .feed(FeedCommand, message(kDC, kQueryId, 4, {}, {{0, text("OK"), BlockKind::Text}}))
          .op(ArmQuery)
          .raw({2})
          .feed(FeedCommand, message(kNO, kQueryId, 0, {}))
          .bytes());
  // Each count byte stands for four times as many data bytes: 16 for 64, 127 for 508, and 4 for
  // 16. The answer's first word, 572, is 64 + 508, because its chunk is fed before the last 16
  // bytes are handed over.
  write_seed(t, "store",
             LinkProgram()
                 .op(Store)
                 .raw({16})
                 .raw(Bytes(64, 'x'))
                 .raw({127})
                 .raw(Bytes(508, 'y'))
                 .raw({kStoreAnswer | 4})
                 .chunk(message(kFR, kFileId, 8, {{0, 572}, {4, 0}}))
                 .raw(Bytes(16, 'z'))
                 .bytes());
  // A count of 0 ends the file, upon which the target's store source feeds the device's result
  // itself.
  write_seed(t, "store_whole",
             LinkProgram().op(Store).raw({8}).raw(Bytes(32, 'a')).raw({0}).bytes());
  // A length field of 3 is shorter than a header, which breaks the framing. The start that follows
  // gets a fresh core, and the query has no answer, so its time runs out when the input ends.
  write_seed(t, "framing_error",
             LinkProgram()
                 .feed(FeedCommand, {3, 0, 0, 0, 0, 0, 0, 0})
                 .op(StartStream)
                 .op(ArmQuery)
                 .raw({8})
                 .bytes());
  // If the first start fails, the second gets a fresh core, so kStreamId still names its stream.
  // The last samples arrive after a stop whose message could not be queued.
  write_seed(t, "sends_fail",
             LinkProgram()
                 .op(StartStream | kFailSends)
                 .op(StartStream)
                 .feed(FeedSecond, samples(kI4, 1, 8))
                 .op(StopStream | kFailSends)
                 .feed(FeedSecond, samples(kI4, 2, 8))
                 .bytes());
}

// --- discovery ---------------------------------------------------------------

void discovery_seeds() {
  const std::string t = "fuzz_discovery";
  auto program = [](std::initializer_list<std::pair<uint8_t, DiscoveryDatagram>> steps,
                    uint8_t ticks) {
    Bytes out;
    for (const auto& [op, datagram] : steps) {
      const Bytes d = encode_discovery_datagram(datagram);
      out.push_back(op);
      append_chunk(out, d);
    }
    // The low two bits, 3, mark this byte, and no step's op has them both set. The upper six hold
    // ticks - 1, so ticks may be 1 to 64: 3 gives 11, 16 gives 63. Zero adds no byte.
    if (ticks > 0) out.push_back(static_cast<uint8_t>(3 | (ticks - 1) << 2));
    return out;
  };
  const uint32_t tarvo = kTarvoDeviceType;
  const DiscoveryDatagram announcement{
      kDiscoveryAnnouncement, 1234, tarvo, "192.168.1.100", 1832, 0, "10.0.0.7", 0,
      "Tarvo on the bench"};
  const DiscoveryDatagram bare{kDiscoveryAnnouncement, 99, tarvo,       "192.168.1.101", 1832, 1,
                               std::nullopt,           0,  std::nullopt};
  const DiscoveryDatagram reply{kDiscoveryReply, 1234,       tarvo, "192.168.1.100", 1832, 2,
                                "0.0.0.0",       0x7F000001, ""};
  const DiscoveryDatagram other{kDiscoveryReply, 5, 131378, "192.168.1.7", 1832, 3,
                                "0.0.0.0",       0, "x"};
  const DiscoveryDatagram unknown{kDiscoveryAnnouncement, 7, 1,           "1.2.3.4", 9, 0,
                                  std::nullopt,           0, std::nullopt};
  write_seed(t, "announcement", program({{0, announcement}}, 0));
  write_seed(t, "both_slots", program({{0, announcement}, {4, reply}, {8, bare}}, 3));
  write_seed(t, "expiry", program({{1, reply}, {0, other}}, 16));
  write_seed(t, "unknown_type", program({{2, unknown}, {0, bare}, {0, bare}}, 1));
}

// --- settings ----------------------------------------------------------------

Bytes read_file(const fs::path& path) {
  // Copies every byte, white space included. A file that cannot be opened reads as empty, and
  // replaced() then throws on its first search.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Changes the first match only. Throwing when there is none keeps an altered conf.xml from
// yielding seeds that silently lack their intended change.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  if (at == std::string::npos) throw std::runtime_error("not in conf.xml: " + from);
  return s.replace(at, from.size(), to);
}

void settings_seeds(const fs::path& conf) {
  const std::string t = "fuzz_settings";
  const Bytes raw = read_file(conf);
  const std::string xml(raw.begin(), raw.end());
  // Must match conf.xml character for character, spaces included.
  const std::string ethernet =
      R"(<Ethernet addr="192.168.1.100" mask="255.255.255.0" gate="192.168.1.1" />)";
  write_seed(t, "conf-56", raw);
  write_seed(t, "no_address", text(replaced(xml, ethernet, "")));
  // The patterns run up to the next "<" so that only the complete value 56 matches. The blanks
  // around the commas in the new list are deliberate.
  std::string eight = replaced(xml, "<QuantityChannelADC>56<", "<QuantityChannelADC>8<");
  eight = replaced(eight, "<Channel>0x00ffffffffffffff<", "<Channel>0x0000000000000005<");
  eight = replaced(eight, "<KodAmplify>0,0,0,", "<KodAmplify>1, 0 ,1,");
  write_seed(t, "eight_channels", text(eight));
  // Two spellings of an empty value: a self-closing element and an open and close pair with
  // nothing between.
  std::string empty = replaced(xml, "<Freq>25000</Freq>", "<Freq/>");
  empty = replaced(empty, "<QuantityChannelADC>56</QuantityChannelADC>",
                   "<QuantityChannelADC></QuantityChannelADC>");
  write_seed(t, "empty_values", text(empty));
  write_seed(t, "wrong_type", text(replaced(xml, R"(type="37")", R"(type="38")")));
  write_seed(t, "no_serial", text(replaced(xml, R"( serial="1234")", "")));
  write_seed(t, "not_parsed", text(replaced(xml, "</Config>", "</Conf>")));
  // The declaration and the text have to change together: FC and DF are letters in ISO-8859-1, but
  // these bytes are not valid UTF-8.
  write_seed(t, "latin1",
             text(replaced(replaced(xml, R"(<?xml version="1.0"?>)",
                                    R"(<?xml version="1.0" encoding="ISO-8859-1"?>)"),
                           "kept as read", "gr\xfc\xdf")));
  // UTF-16 with a byte-order mark: the reader converts it.
  Bytes utf16 = {0xFF, 0xFE};
  // Little-endian units, so "<" becomes 3C 00. This is right for ASCII only; a multi-byte UTF-8
  // character would turn into one unit per byte.
  for (char c : xml) {
    utf16.push_back(static_cast<uint8_t>(c));
    utf16.push_back(0);
  }
  write_seed(t, "utf16", utf16);
}

// --- data-server frames ------------------------------------------------------

void dispatch_seeds() {
  const std::string t = "fuzz_dispatch";
  DispatchWriter w;
  // Copies the finished frame out, because w is reused: each begin() starts another frame in the
  // same writer.
  auto frame = [&]() {
    const auto bytes = w.finish();
    return Bytes(bytes.begin(), bytes.end());
  };
  // Both zeros matter: the target compares rebuilt frames by bytes, where 0.0f and -0.0f differ.
  // As the last value of its frame, the array also takes the target's external path.
  const float floats[] = {0.5f, -1.25f, 3.0e6f, 0.0f, 1.0f, -0.0f, 7.5f, 2.0f};
  w.begin(DispatchKind::Call, kDispatchPutData, 1);
  w.add_long(0);
  w.add_double(1.0e9);
  w.add_long(8);
  w.add_float_array(floats, 8);
  write_seed(t, "put_data", frame());
  w.begin(DispatchKind::Call, kDispatchSetChannelParams, 2);
  w.add_long(3);
  w.add_text("Tarvo 1234 A4");
  w.add_text("mV");
  w.add_float(0.305f);
  w.add_float(655000.0f);
  w.add_float(-655000.0f);
  w.add_float(25000.0f);
  write_seed(t, "set_channel_params", frame());
  // Three frames back to back with no separator; the target finds each boundary from the length
  // field. The middle one carries non-ASCII text, the last no values.
  Bytes session;
  w.begin(DispatchKind::Call, kDispatchAllocateChannels, 3);
  w.add_long(56);
  append(session, frame());
  w.begin(DispatchKind::Call, kDispatchSetChannelId, 4);
  w.add_long(0);
  w.add_text("Тарво");
  append(session, frame());
  w.begin(DispatchKind::Call, kDispatchCheckServer, 5);
  append(session, frame());
  write_seed(t, "calls_in_a_row", session);
  w.begin(DispatchKind::Result, kDispatchGetServerTime, 6);
  w.add_double(12345.5);
  write_seed(t, "result_double", frame());
  w.begin(DispatchKind::Result, kDispatchReleaseChannels, 7);
  w.add_long(DATASERVER_ERR_CHANNEL);
  Bytes partial = frame();
  // The length field still counts the two bytes removed, so the target takes its incomplete-frame
  // branch, where the parser must not report success.
  partial.resize(partial.size() - 2);
  write_seed(t, "result_cut_short", partial);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fuzz_make_corpus CONF_XML OUT_DIR\n";
    return 2;
  }
  // Has to precede the seed functions, which all write below it. The settings seeds come third, so
  // if conf.xml lacks an expected text, the link and discovery seeds are already written.
  out_dir = argv[2];
  link_seeds();
  discovery_seeds();
  settings_seeds(argv[1]);
  dispatch_seeds();
  return 0;
}
