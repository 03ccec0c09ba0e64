/*
 * Feeds conf.xml texts to ReadSettingsDocument and checks the result code, the settings, the
 * serial number and the document it fills. Most cases sit in one table, run by a single loop that
 * starts each row from the same non-default state, so a row can show what a file sets and what it
 * leaves alone. Separate tests cover the default file, a buffer with no end mark, and a document
 * that must be empty after a refusal. The last test damages a real file and sends what is still
 * accepted through WriteSettingsDocument and a second read.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings_test_util.h"

using tarvo::settings::ChannelSettings;
using tarvo::settings::DeviceSettings;
using tarvo::settings::kMaxChannels;
using tarvo::settings::kMaxConfBytes;
using tarvo::settings::kMaxConfDepth;
using tarvo::settings::ReadSettingsDocument;
using tarvo::settings::SettingsResult;
using tarvo::settings::WriteSettingsDocument;

namespace {

// Differs from the serials the rows expect (0, 7 and 8), so a refused file that still wrote the
// serial would be noticed.
constexpr uint32_t kSerialBefore = 99;

// What the caller holds before a read: every field off its default, so that
// the table can tell fields set by the file from fields left as they were.
DeviceSettings Before() {
  DeviceSettings s;
  s.address = L"before";
  s.frequency = 50000;
  // Rows without QuantityChannelADC keep this count, so their channel masks apply over all 56
  // channels.
  s.channelCount = 56;
  s.moduleCount = 14;
  for (ChannelSettings& c : s.channels) {
    c.enabled = false;
    c.icp = true;
    c.gain = 30.0f;
    c.resolution = 2.0f;
  }
  return s;
}

// Collects the first n gains so that a row can compare a run of channels at once. The caller keeps
// n within the size of channels.
std::vector<float> Gains(const DeviceSettings& s, uint32_t n) {
  std::vector<float> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(s.channels[i].gain);
  return v;
}

std::string Utf16LeWithBom(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  // Low byte first, then a zero: '<' becomes 3C 00. This holds for ASCII only. The braces append
  // two characters; a C string would end at the zero and lose it.
  for (char c : ascii) out += {c, '\0'};
  return out;
}

// A Tarvo's conf.xml of exactly size bytes, filled out by an unknown element.
std::string Padded(size_t size) {
  // Measures the document with the padding tags but no padding, so the difference is the number of
  // letters to add: with 100 bytes of surroundings, a size of 1000 takes 900 letters. The size
  // must not be below that of the surroundings, or the unsigned subtraction wraps.
  const std::string empty = TarvoConf("<Pad></Pad>");
  return TarvoConf("<Pad>" + std::string(size - empty.size(), 'p') + "</Pad>");
}

struct ReadCase {
  const char* name;
  std::string text;
  SettingsResult result;
  // Left out where the result code says it all. It may also look at fields the file should not
  // have touched.
  std::function<void(const DeviceSettings&, uint32_t serial)> check = nullptr;
};

const std::vector<ReadCase>& ReadCases() {
  using R = SettingsResult;
  using S = const DeviceSettings&;
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and the texts of maximum size are not copied. The first rows fix how the type is read: 0x25 is
  // 37 and 37.5 counts as 37, while an empty or missing type is refused as the wrong one.
  static const std::vector<ReadCase> cases = {
      {"type in hexadecimal", "<Config><Device type=\"0x25\" serial=\"1\"/></Config>", R::Ok},
      {"type with a fraction", "<Config><Device type=\"37.5\" serial=\"1\"/></Config>", R::Ok},
      {"type 38", "<Config><Device type=\"38\" serial=\"1\"/></Config>", R::WrongType},
      {"type empty", "<Config><Device type=\"\" serial=\"1\"/></Config>", R::WrongType},
      {"type missing", "<Config><Device serial=\"1\"/></Config>", R::WrongType},
      {"root not Config", "<Settings><Device type=\"37\" serial=\"1\"/></Settings>", R::WrongType},
      {"serial missing", "<Config><Device type=\"37\"><Freq>1</Freq></Device></Config>",
       R::NoSerial},
      {"serial 0", "<Config><Device type=\"37\" serial=\"0\"/></Config>", R::Ok,
       [](S s, uint32_t serial) {
         // Zero is an accepted serial; only a missing attribute gives NoSerial.
         EXPECT_EQ(serial, 0u);
         EXPECT_TRUE(SameWhole(s,
                               [] {
                                 // Called on the spot to build the expected state: the starting
                                 // one with the host as address, since the file has no Ethernet
                                 // element.
                                 DeviceSettings b = Before();
                                 b.address = L"192.168.1.100";
                                 return b;
                               }()))
             << "a file of type and serial only changes the address alone";
       }},
      {"empty text", "", R::NotParsed},
      {"plain text", "conf", R::NotParsed},
      {"unclosed element", "<Config><Device type=\"37\" serial=\"7\">", R::NotParsed},
      {"UTF-16 with byte-order mark", Utf16LeWithBom(TarvoConf("<Freq>400000</Freq>")), R::Ok,
       [](S s, uint32_t serial) {
         EXPECT_EQ(serial, 7u);
         EXPECT_EQ(s.frequency, 400000u);
       }},
      {"second top-level element holds Config",
       "<Other/><Config><Device type=\"37\" serial=\"8\"><Freq>1</Freq></Device></Config>", R::Ok,
       [](S s, uint32_t serial) {
         // The reader must look past the first top-level element to find Config.
         EXPECT_EQ(serial, 8u);
         EXPECT_EQ(s.frequency, 1u);
       }},
      {"address from the file", TarvoConf("<Ethernet addr=\"10.0.0.5\"/>"), R::Ok,
       [](S s, uint32_t) { EXPECT_EQ(s.address, L"10.0.0.5"); }},
      {"no Ethernet: the host", TarvoConf(""), R::Ok,
       [](S s, uint32_t) { EXPECT_EQ(s.address, L"192.168.1.100"); }},
      {"Ethernet without addr: the host", TarvoConf("<Ethernet mask=\"255.0.0.0\"/>"), R::Ok,
       [](S s, uint32_t) { EXPECT_EQ(s.address, L"192.168.1.100"); }},
      {"Freq 40000", TarvoConf("<Freq>40000</Freq>"), R::Ok,
       [](S s, uint32_t) { EXPECT_EQ(s.frequency, 40000u); }},
      {"Freq empty", TarvoConf("<Freq/>"), R::Ok,
       [](S s, uint32_t) { EXPECT_EQ(s.frequency, 25000u); }},
      {"Freq missing", TarvoConf(""), R::Ok, [](S s, uint32_t) { EXPECT_EQ(s.frequency, 50000u); }},
      {"QuantityChannelADC empty", TarvoConf("<QuantityChannelADC/>"), R::Ok,
       [](S s, uint32_t) {
         EXPECT_EQ(s.channelCount, 56u);
         EXPECT_EQ(s.moduleCount, 14u);
       }},
      {"QuantityChannelADC 10", TarvoConf("<QuantityChannelADC>10</QuantityChannelADC>"), R::Ok,
       [](S s, uint32_t) {
         EXPECT_EQ(s.channelCount, 10u);
         // Only whole modules count: 10 / 4 gives 2, although two channels lie beyond them.
         EXPECT_EQ(s.moduleCount, 2u);
       }},
      {"QuantityChannelADC 57", TarvoConf("<QuantityChannelADC>57</QuantityChannelADC>"),
       R::WrongType},
      {"QuantityChannelADC negative", TarvoConf("<QuantityChannelADC>-1</QuantityChannelADC>"),
       R::WrongType},
      {"HCPChannel 3 over 56 channels", TarvoConf("<HCPChannel>0x0000000000000003</HCPChannel>"),
       R::Ok,
       [](S s, uint32_t) {
         // Bit i stands for channel i, so 3 selects channels 0 and 1. All channels start with icp
         // on, so the clear bits must switch it off.
         for (uint32_t i = 0; i < 56; ++i) EXPECT_EQ(s.channels[i].icp, i < 2) << "channel " << i;
       }},
      {"Channel all ones over 8 channels",
       TarvoConf("<QuantityChannelADC>8</QuantityChannelADC><Channel>0xffffffffffffffff</Channel>"),
       R::Ok,
       [](S s, uint32_t) {
         // The count from the same file limits the mask: bits 8 and up are set but ignored, and
         // those channels keep the false they started with.
         for (uint32_t i = 0; i < 56; ++i)
           EXPECT_EQ(s.channels[i].enabled, i < 8) << "channel " << i;
       }},
      {"Channel in decimal", TarvoConf("<Channel>5</Channel>"), R::Ok,
       [](S s, uint32_t) {
         // Decimal 5 is binary 101, which enables channels 0 and 2.
         EXPECT_TRUE(s.channels[0].enabled);
         EXPECT_FALSE(s.channels[1].enabled);
         EXPECT_TRUE(s.channels[2].enabled);
       }},
      {"KodAmplify with blanks over 4 channels",
       TarvoConf("<QuantityChannelADC>4</QuantityChannelADC><KodAmplify>1, 0 ,1</KodAmplify>"),
       R::Ok,
       [](S s, uint32_t) {
         // Code 1 means gain 30 and code 0 means gain 1. Channel 3 has no value in the list and
         // keeps its earlier 30, as does channel 4, which is past the count.
         EXPECT_EQ(Gains(s, 5), (std::vector<float>{30, 1, 30, 30, 30}));
       }},
      {"KodAmplify empty", TarvoConf("<KodAmplify/>"), R::Ok,
       [](S s, uint32_t) {
         // Empty text still counts as one value, read as 0, so channel 0 gets gain 1 and the rest
         // stay as they were.
         EXPECT_EQ(Gains(s, 3), (std::vector<float>{1, 30, 30}));
       }},
      {"KodAmplify C conversions, stopping at a bad value",
       TarvoConf(
           "<QuantityChannelADC>6</QuantityChannelADC><KodAmplify>0x10,00,-1,x,0,0</KodAmplify>"),
       R::Ok,
       [](S s, uint32_t) {
         // 0x10 and -1 are nonzero and give 30, 00 gives 1. The x reads as 0, so channel 3 gets 1,
         // and then the list ends: channels 4 and 5 keep 30 although zeros follow.
         EXPECT_EQ(Gains(s, 6), (std::vector<float>{30, 1, 30, 1, 30, 30}));
       }},
      {"KodAmplify without commas", TarvoConf("<KodAmplify>0 0 0</KodAmplify>"), R::Ok,
       [](S s, uint32_t) {
         // Only commas separate values. The whole text is one entry, its leading 0 goes to channel
         // 0, and nothing is left for the others.
         EXPECT_EQ(Gains(s, 3), (std::vector<float>{1, 30, 30}));
       }},
      {"DigitalResolChanADC two values",
       TarvoConf("<DigitalResolChanADC>0.000305,0.000305</DigitalResolChanADC>"), R::Ok,
       [](S s, uint32_t) {
         // File values are multiplied by 1000 on reading: 0.000305 becomes 0.305. Channel 2 has no
         // entry and keeps 2.
         EXPECT_EQ(s.channels[0].resolution, 0.305f);
         EXPECT_EQ(s.channels[1].resolution, 0.305f);
         EXPECT_EQ(s.channels[2].resolution, 2.0f);
       }},
      {"DigitalResolChanADC blanks and a bad value",
       TarvoConf("<QuantityChannelADC>4</QuantityChannelADC><DigitalResolChanADC> 1e-3 "
                 ",2,bad,4</DigitalResolChanADC>"),
       R::Ok,
       [](S s, uint32_t) {
         // The product is written out in single precision so that it rounds as the reader's result
         // does, which the exact comparison needs.
         EXPECT_EQ(s.channels[0].resolution, 1e-3f * 1000.0f);
         EXPECT_EQ(s.channels[1].resolution, 2000.0f);
         // The bad entry stores 0 and ends the list, so channel 3 keeps 2 and does not become
         // 4000.
         EXPECT_EQ(s.channels[2].resolution, 0.0f);
         EXPECT_EQ(s.channels[3].resolution, 2.0f);
       }},
      // Deep or huge files would be written back many times their size.
      {"elements down to the deepest level", NestedConf(kMaxConfDepth), R::Ok},
      {"text at the deepest level", NestedConf(kMaxConfDepth - 1, "x"), R::Ok},
      {"an element one level too deep", NestedConf(kMaxConfDepth + 1), R::NotParsed},
      {"text one level too deep", NestedConf(kMaxConfDepth, "x"), R::NotParsed},
      {"thousands of levels", NestedConf(20000), R::NotParsed},
      {"a file of the largest size", Padded(kMaxConfBytes), R::Ok},
      {"a byte more than the largest size", Padded(kMaxConfBytes + 1), R::NotParsed},
  };
  return cases;
}

TEST(ReadSettingsDocument, TableOfFiles) {
  for (const ReadCase& row : ReadCases()) {
    SCOPED_TRACE(row.name);
    pugi::xml_document document;
    DeviceSettings settings = Before();
    uint32_t serial = kSerialBefore;
    // A mismatch is recorded without stopping, so the remaining rows still run.
    EXPECT_EQ(ReadSettingsDocument(document, row.text, "192.168.1.100", settings, serial),
              row.result);
    if (row.result != SettingsResult::Ok) {
      EXPECT_TRUE(SameWhole(settings, Before())) << "a refused file changes nothing";
      EXPECT_EQ(serial, kSerialBefore);
    }
    // An empty std::function tests false; calling it would throw.
    if (row.check) row.check(settings, serial);
  }
}

TEST(ReadSettingsDocument, DefaultConf) {
  const std::string text = ReadTextFile(TARVO_DEFAULT_CONF);
  pugi::xml_document document;
  DeviceSettings settings;
  uint32_t serial = 0;
  ASSERT_EQ(ReadSettingsDocument(document, text, "127.0.0.2", settings, serial),
            SettingsResult::Ok);
  EXPECT_EQ(serial, 1234u);
  EXPECT_EQ(settings.address, L"192.168.1.100");
  EXPECT_EQ(settings.frequency, 25000u);
  EXPECT_EQ(settings.channelCount, 56u);
  EXPECT_EQ(settings.moduleCount, 14u);
  for (const ChannelSettings& c : settings.channels) {
    SCOPED_TRACE(c.index);
    EXPECT_TRUE(c.enabled);
    EXPECT_FALSE(c.icp);
    EXPECT_EQ(c.gain, 1.0f);
    // The default is 1000, so this value must have come from the file.
    EXPECT_EQ(c.resolution, 0.305f);
  }
}

TEST(ReadSettingsDocument, TextNeedNotEndInZero) {
  // The buffer stops right after the root's end tag; what follows in memory
  // is not part of the file.
  const std::string text = TarvoConf("<Freq>30000</Freq>") + "garbage";
  pugi::xml_document document;
  DeviceSettings settings;
  uint32_t serial = 0;
  // Cuts off the 7 letters of "garbage". The view ends there without a zero byte, so the reader
  // has to go by the length alone.
  ASSERT_EQ(ReadSettingsDocument(document, std::string_view(text).substr(0, text.size() - 7), "",
                                 settings, serial),
            SettingsResult::Ok);
  EXPECT_EQ(settings.frequency, 30000u);
}

// A refused file leaves nothing behind that could be written back.
TEST(ReadSettingsDocument, RefusalForSizeOrDepthEmptiesTheDocument) {
  for (const std::string& text : {Padded(kMaxConfBytes + 1), NestedConf(kMaxConfDepth + 1)}) {
    SCOPED_TRACE(text.size());
    pugi::xml_document document;
    DeviceSettings settings;
    uint32_t serial = 0;
    // A good read fills the document first; otherwise its being empty after the refusal would
    // prove nothing.
    ASSERT_EQ(ReadSettingsDocument(document, TarvoConf(""), "", settings, serial),
              SettingsResult::Ok);
    EXPECT_EQ(ReadSettingsDocument(document, text, "", settings, serial),
              SettingsResult::NotParsed);
    EXPECT_FALSE(document.first_child());
  }
}

// Every truncation and many random corruptions of a real file: each one is
// read or refused without fault, and an accepted one can be written and is
// accepted again.
TEST(ReadSettingsDocument, DamagedFilesNeverFault) {
  const std::string good = ReadTextFile(TARVO_DEFAULT_CONF);
  ASSERT_FALSE(good.empty());
  std::vector<std::string> inputs;
  // Cuts at lengths 0, 3, 6 and so on, beginning with the empty text.
  for (size_t n = 0; n < good.size(); n += 3) inputs.push_back(good.substr(0, n));
  // The fixed seed, with plain remainders in place of library distributions, gives the same draws
  // on each run, so a failure can be repeated.
  std::mt19937 random(20240601);
  for (int i = 0; i < 3000; ++i) {
    std::string damaged = good;
    // Overwrites one to four bytes. A position may be drawn twice, or a byte may draw the value it
    // already has.
    for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
      damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    inputs.push_back(std::move(damaged));
  }
  size_t accepted = 0;
  for (const std::string& input : inputs) {
    pugi::xml_document document;
    DeviceSettings settings;
    uint32_t serial = 0;
    // Refusal is a valid outcome here; only accepted inputs go on to be written and read again.
    if (ReadSettingsDocument(document, input, "127.0.0.1", settings, serial) != SettingsResult::Ok)
      continue;
    ++accepted;
    // Checked before writing, because the count is then passed on as a number of channels.
    ASSERT_LE(settings.channelCount, kMaxChannels);
    const std::string written = WriteSettingsDocument(document, settings, settings.channelCount);
    pugi::xml_document again;
    DeviceSettings reread;
    ASSERT_EQ(ReadSettingsDocument(again, written, "127.0.0.1", reread, serial), SettingsResult::Ok)
        << input;
  }
  // Without this the test would also pass if the reader refused everything.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
