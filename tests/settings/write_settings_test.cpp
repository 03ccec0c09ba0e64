/*
 * Checks that settings written back into a conf.xml change just what was edited and keep the rest
 * of the document. Text goes through ReadInto, which fills a pugixml document and the settings
 * together; a test may then edit a copy of the settings and hand document and copy to
 * WriteSettingsDocument. Reading has to come first, because the writer works on the document the
 * reader filled. The result is compared as whole text, searched for a fragment, or read again into
 * a second Read and compared as settings.
 */
#include <gtest/gtest.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "settings_test_util.h"

using tarvo::settings::ChannelSettings;
using tarvo::settings::DeviceSettings;
using tarvo::settings::kMaxConfDepth;
using tarvo::settings::ReadSettingsDocument;
using tarvo::settings::SettingsResult;
using tarvo::settings::WriteSettingsDocument;

namespace {

// Keeps the document beside the settings that came from it, since the writer needs both. Tests
// that read the output again use a second Read, so the first settings remain for comparison.
struct Read {
  pugi::xml_document document;
  DeviceSettings settings;
  uint32_t serial = 0;
};

// Returns nothing because ASSERT_EQ can be used only in a void function; the result goes into
// read. The host supplies the address when the file names none.
void ReadInto(Read& read, std::string_view text, std::string_view host = "192.168.1.100") {
  ASSERT_EQ(ReadSettingsDocument(read.document, text, host, read.settings, read.serial),
            SettingsResult::Ok);
}

// Parses the written text on its own, without the settings reader, so a mistake shared by reader
// and writer cannot hide. An absent or empty element gives "<missing>", which no expected value
// equals.
std::string DeviceText(const std::string& written, const char* name) {
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(written.c_str()));
  return document.child("Config").child("Device").child(name).text().as_string("<missing>");
}

TEST(WriteSettingsDocument, UnchangedDefaultConfComesBackByteForByte) {
  const std::string text = ReadTextFile(TARVO_DEFAULT_CONF);
  Read read;
  ReadInto(read, text);
  EXPECT_EQ(WriteSettingsDocument(read.document, read.settings, read.settings.channelCount), text);
}

// An unknown chain of elements down to the deepest level a file may have,
// already indented as the writer indents, comes back byte for byte.
TEST(WriteSettingsDocument, DeepestAcceptedFileComesBackByteForByte) {
  // The default file serves as the frame; the chain goes in right behind its Note line, at the
  // start of the following line.
  const std::string conf = ReadTextFile(TARVO_DEFAULT_CONF);
  const std::string after = "    <Note>kept as read</Note>\n";
  const size_t at = conf.find(after);
  ASSERT_NE(at, std::string::npos);
  std::string chain;
  // Indentation is two blanks per level below Config, so level 3, a child of Device, gets 2 * (3 -
  // 1) = 4.
  for (unsigned level = 3; level < kMaxConfDepth; ++level)
    chain += std::string(2 * (level - 1), ' ') + "<N>\n";
  // The deepest level is a single empty element with an attribute, spelled with the blank before
  // the slash that the writer puts there; the loop after it closes the outer levels from the
  // inside out.
  chain += std::string(2 * (kMaxConfDepth - 1), ' ') + "<N deepest=\"yes\" />\n";
  for (unsigned level = kMaxConfDepth - 1; level >= 3; --level)
    chain += std::string(2 * (level - 1), ' ') + "</N>\n";
  const std::string text = std::string(conf).insert(at + after.size(), chain);
  Read read;
  ReadInto(read, text);
  EXPECT_EQ(WriteSettingsDocument(read.document, read.settings, read.settings.channelCount), text);
}

TEST(WriteSettingsDocument, EditsChangeOnlyTheWrittenNodes) {
  const std::string text = ReadTextFile(TARVO_DEFAULT_CONF);
  Read read;
  ReadInto(read, text);
  // A copy, so that read.settings still holds the values as read, including the channel count
  // passed to the writer.
  DeviceSettings edited = read.settings;
  edited.address = L"10.1.2.3";
  edited.frequency = 100000;
  edited.channels[0].enabled = false;
  edited.channels[55].icp = true;
  edited.channels[1].gain = 30.0f;
  const std::string written =
      WriteSettingsDocument(read.document, edited, read.settings.channelCount);

  // The file as received with just the edited texts replaced.
  std::string expected = text;
  // Replaces the first occurrence only. The assertion reports a text that the default file does
  // not hold, which would otherwise leave nothing to replace.
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  // Channel i is bit i of a mask: switching channel 0 off turns the last ff into fe, and setting
  // bit 55 gives 0x0080000000000000. A gain of 30 is written as code 1, here second in the list
  // for channel 1.
  replace("addr=\"192.168.1.100\"", "addr=\"10.1.2.3\"");
  replace("<Freq>25000<", "<Freq>100000<");
  replace("<Channel>0x00ffffffffffffff<", "<Channel>0x00fffffffffffffe<");
  replace("<HCPChannel>0x0000000000000000<", "<HCPChannel>0x0080000000000000<");
  replace("<KodAmplify>0,0,", "<KodAmplify>0,1,");
  EXPECT_EQ(written, expected);

  // Read back, the file gives the edited settings.
  Read again;
  ReadInto(again, written);
  EXPECT_EQ(again.settings, edited);
  EXPECT_EQ(again.serial, 1234u);
}

TEST(WriteSettingsDocument, MasksAndGainListCoverTheDeviceChannelCount) {
  struct Case {
    const char* name;
    uint32_t channelCount;
    uint64_t on;    // bit i: channel i enabled in the edits
    uint64_t high;  // bit i: channel i at gain 30 in the edits
    const char* channel;
    const char* gains;
  };
  // One "0" and 55 times ",0" make 56 codes.
  std::string zeros56 = "0";
  for (int i = 1; i < 56; ++i) zeros56 += ",0";
  // In the row with count 2, the mask 0x10000000009 has bits 0, 3 and 40; only bit 0 lies below
  // the count, so 1 is written. Its gain bits 0 and 3 shrink to "1,0" in the same way. At count 0
  // the mask is empty but the gain list still has one code.
  const Case cases[] = {
      {"8 channels, 0 and 2 on", 8, 0x5, 0, "0x0000000000000005", "0,0,0,0,0,0,0,0"},
      {"4 channels at gain 1", 4, 0, 0, "0x0000000000000000", "0,0,0,0"},
      {"4 channels, channel 1 at gain 30", 4, 0, 0x2, "0x0000000000000000", "0,1,0,0"},
      {"channels past the count are not written", 2, 0x10000000009, 0x9, "0x0000000000000001",
       "1,0"},
      {"no channels: channel 0's code all the same", 0, 0x1, 0x1, "0x0000000000000000", "1"},
      {"more than 56 channels are never addressed", 64, ~0ull, 0, "0x00ffffffffffffff",
       zeros56.c_str()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Read read;
    ReadInto(read, TarvoConf(""));
    DeviceSettings edited = read.settings;
    for (ChannelSettings& c : edited.channels) {
      c.enabled = (row.on >> c.index) & 1;
      c.gain = (row.high >> c.index) & 1 ? 30.0f : 1.0f;
    }
    // The count comes from the row and not from the settings read, which shows that this argument
    // alone bounds the masks and the list.
    const std::string written = WriteSettingsDocument(read.document, edited, row.channelCount);
    EXPECT_EQ(DeviceText(written, "Channel"), row.channel);
    EXPECT_EQ(DeviceText(written, "HCPChannel"), "0x0000000000000000");
    EXPECT_EQ(DeviceText(written, "KodAmplify"), row.gains);
  }
}

// The unknown element keeps its place, attribute and escaped ampersand, and the missing nodes
// follow it in a fixed order. The leading comment and the encoding do not come back. The four
// channels are on, giving mask 0xf.
TEST(WriteSettingsDocument, AppendsMissingNodesAfterWhatIsKept) {
  Read read;
  ReadInto(read,
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- from the device -->"
           "<Config><Device type=\"37\" serial=\"5\"><Unknown a=\"1\">x &amp; "
           "y</Unknown></Device></Config>");
  read.settings.channelCount = 4;
  EXPECT_EQ(WriteSettingsDocument(read.document, read.settings, 4),
            "<?xml version=\"1.0\"?>\n"
            "<Config>\n"
            "  <Device type=\"37\" serial=\"5\">\n"
            "    <Unknown a=\"1\">x &amp; y</Unknown>\n"
            "    <Ethernet addr=\"192.168.1.100\" />\n"
            "    <Freq>0</Freq>\n"
            "    <QuantityChannelADC>4</QuantityChannelADC>\n"
            "    <Channel>0x000000000000000f</Channel>\n"
            "    <HCPChannel>0x0000000000000000</HCPChannel>\n"
            "    <KodAmplify>0,0,0,0</KodAmplify>\n"
            "  </Device>\n"
            "</Config>\n");
}

// The address taken from the host is added behind the attribute already there, and no second
// Ethernet element is needed.
TEST(WriteSettingsDocument, ExistingEthernetGetsAnAddress) {
  Read read;
  ReadInto(read, TarvoConf("<Ethernet mask=\"255.0.0.0\"/>"), "127.0.0.9");
  const std::string written = WriteSettingsDocument(read.document, read.settings, 0);
  EXPECT_NE(written.find("<Ethernet mask=\"255.0.0.0\" addr=\"127.0.0.9\" />"), std::string::npos)
      << written;
}

TEST(WriteSettingsDocument, WritesTheDeviceThatWasRead) {
  // The first top-level element is not Config: the edits still land in the
  // Device element the reader checked, and nothing is added elsewhere.
  Read read;
  ReadInto(read, "<Other><Device/></Other><Config><Device type=\"37\" serial=\"5\"/></Config>");
  DeviceSettings edited = read.settings;
  edited.frequency = 12345;
  const std::string written = WriteSettingsDocument(read.document, edited, 0);
  // The Device under Other must still be empty; reading the output again then shows that the
  // frequency went into the one under Config.
  EXPECT_NE(written.find("<Other>\n  <Device />\n</Other>\n"), std::string::npos) << written;
  Read again;
  ReadInto(again, written);
  EXPECT_EQ(again.settings.frequency, 12345u);
}

TEST(WriteSettingsDocument, AWrittenValueIsTheElementsWholeText) {
  // Text split by a processing instruction, which the parser drops: the
  // reader takes the first part, and the written value must not join the
  // rest when the file is read again.
  const struct {
    const char* element;
    const char* text;
  } rows[] = {
      {"Channel", "$x00<?pi x?>ff"},      {"HCPChannel", "0x0<?pi?>1"},  {"Freq", "50000<?pi?>0"},
      {"QuantityChannelADC", "8<?pi?>0"}, {"KodAmplify", "1,1<?pi?>,1"},
  };
  // Freq, for example, is read as 50000. If the writer replaced just that first part, the leftover
  // 0 would follow it directly and the next read would see 500000.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.element);
    Read read;
    ReadInto(read,
             TarvoConf(std::string("<") + row.element + ">" + row.text + "</" + row.element + ">"));
    const std::string written =
        WriteSettingsDocument(read.document, read.settings, read.settings.channelCount);
    Read again;
    ReadInto(again, written);
    EXPECT_TRUE(again.settings == read.settings) << written;
    EXPECT_EQ(again.settings.channelCount, read.settings.channelCount) << written;
  }
}

// The first two bytes are the UTF-8 form of U+0410. The byte FF fits no UTF-8 sequence and is
// carried as 0xDC00 + 0xFF = 0xDCFF, from which the writer can restore it. The literal is split so
// that the digit 1 does not become part of the hex escape.
TEST(WriteSettingsDocument, AddressTextSurvivesTheWayThereAndBack) {
  // Not a valid address, nor valid UTF-8: written back as it came.
  const std::string addr =
      "\xD0\x90\xFF"
      "1";
  Read read;
  ReadInto(read, TarvoConf("<Ethernet addr=\"" + addr + "\"/>"));
  EXPECT_EQ(read.settings.address, (std::wstring{L'\u0410', wchar_t(0xDCFF), L'1'}));
  const std::string written = WriteSettingsDocument(read.document, read.settings, 0);
  EXPECT_NE(written.find("addr=\"" + addr + "\""), std::string::npos);
}

}  // namespace
