// The device's settings file, conf.xml: its in-memory form, the reader that
// parses and checks a received file, the writer that puts edited settings
// back into the document that was read, and the channel descriptions handed
// to the data server. Plain data processing on the window thread; nothing
// here touches the network or the window, and nothing throws save
// std::bad_alloc when memory runs out.
//
// Wide text (the device address, channel names) is std::wstring. Where the
// file and the link carry 8-bit text, it is UTF-8; bytes that are not valid
// UTF-8 are kept as U+DC80..U+DCFF so that they convert back unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace tarvo::settings {

// A Tarvo has at most 14 modules, A to N, of 4 channels each. Channel index i
// (0 to 55) is channel i % 4 + 1 of module i / 4; bit i of a mask and element
// i of a list in conf.xml belong to channel index i.
inline constexpr uint32_t kChannelsPerModule = 4;
inline constexpr uint32_t kMaxModules = 14;
inline constexpr uint32_t kMaxChannels = kMaxModules * kChannelsPerModule;

// Value of Device/@type in the conf.xml of a Tarvo.
inline constexpr int32_t kConfDeviceType = 37;

// One channel record. index, module and subChannel are fixed at construction.
struct ChannelSettings {
  ChannelSettings() = default;
  explicit ChannelSettings(uint32_t position)
      : index(position),
        module(position / kChannelsPerModule),
        subChannel(position % kChannelsPerModule) {}

  uint32_t index = 0;
  uint32_t module = 0;
  uint32_t subChannel = 0;
  float resolution = 1000.0f;  // millivolts per unit of sample value
  bool enabled = true;         // channel switched on
  bool icp = false;            // ICP sensor supply on
  float gain = 1.0f;           // amplification, 1.0 or 30.0
};

// The settings of one device as conf.xml holds them. A value type: copies
// copy all 56 records; see operator== for what takes part in comparison.
struct DeviceSettings {
  DeviceSettings();

  std::wstring address;       // the device's own IPv4 address (Ethernet/@addr)
  uint32_t channelCount = 0;  // from QuantityChannelADC, at most kMaxChannels
  uint32_t moduleCount = 0;   // channelCount / 4
  uint32_t frequency = 0;     // sampling frequency, Hz
  std::array<ChannelSettings, kMaxChannels> channels;  // one per channel index, always 56
};

// Equal when address, frequency and channelCount are equal and every one of
// the 56 records has equal enabled, icp and gain (NaN never equal). This is
// the test of whether there is anything to apply; moduleCount and
// resolution do not take part.
bool operator==(const DeviceSettings& a, const DeviceSettings& b);

// Outcomes of reading a file, with the message of each refusal: name,
// message (UTF-8). The window shows the same texts from its string table.
#define SETTINGS_RESULT_MAP(X)                \
  X(Ok, "")                                   \
  X(NotParsed, "Некорретный формат настроек") \
  X(WrongType, "Некорректный тип устройства") \
  X(NoSerial, "Некорректный заводской номер")

enum class SettingsResult : int32_t {
#define SETTINGS_RESULT_ENUM(name, text) name,
  SETTINGS_RESULT_MAP(SETTINGS_RESULT_ENUM)
#undef SETTINGS_RESULT_ENUM
};

// "Ok", "NotParsed", ...
const char* settings_result_name(SettingsResult result);
// The refusal's message (UTF-8), "" for Ok.
const char* settings_result_message(SettingsResult result);

// Bounds of a file the reader accepts. A device's conf.xml is a few KB and
// four levels deep (Config, Device, Freq, its text). The writer indents two
// blanks per level, so a deep file grows with the square of its depth when
// written back; past kMaxConfDepth levels, or kMaxConfBytes bytes, a file is
// refused as not parsed. Within both, a line gains at most 30 blanks when
// written, so even a file of short elements at the deepest level comes back
// only about nine times its size. kMaxConfBytes equals the link's cap on a
// file load.
inline constexpr std::size_t kMaxConfBytes = std::size_t{1} << 20;
// Levels of nodes below the document: the root element is level 1, its
// children level 2, and so on; text counts as a level of its own.
inline constexpr unsigned kMaxConfDepth = 16;

// Parses text (the received bytes, any length, need not end in a zero) into
// document, replacing its content, then checks and reads it. Only on Ok are
// settings and serialNumber changed; then every field whose node the file
// lacks keeps its value. host is the address the link was opened with, the
// address when the file names none. A file larger than kMaxConfBytes or
// deeper than kMaxConfDepth gives NotParsed and leaves the document empty. A
// file of another device, or one that claims more than kMaxChannels
// channels, gives WrongType. On any result other than Ok the document holds
// a failed parse, or nothing, and must not be written back.
SettingsResult ReadSettingsDocument(pugi::xml_document& document, std::string_view text,
                                    std::string_view host, DeviceSettings& settings,
                                    uint32_t& serialNumber);
inline SettingsResult ReadSettingsDocument(pugi::xml_document& document,
                                           std::span<const uint8_t> text, std::string_view host,
                                           DeviceSettings& settings, uint32_t& serialNumber) {
  return ReadSettingsDocument(
      document, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), host,
      settings, serialNumber);
}

// Puts the edited settings into the document last read (in place: address,
// Freq, QuantityChannelADC, Channel, HCPChannel, KodAmplify of the Device
// element the reader checked; missing nodes are appended, everything else is
// left as read) and returns the whole document as UTF-8 text without a
// byte-order mark, indented by two blanks, the XML declaration first.
// channelCount is the device's channel count as read; the masks and the gain
// list cover that many channels (at most 56).
std::string WriteSettingsDocument(pugi::xml_document& document, const DeviceSettings& edited,
                                  uint32_t channelCount);

// The sampling frequencies a Tarvo runs at, Hz.
inline constexpr std::array<uint32_t, 5> kDeviceFrequencies = {25000, 50000, 100000, 200000,
                                                               400000};

// Whether text is an address a device can be given: strict dotted-decimal
// IPv4 (four numbers 0 to 255 without leading zeros, nothing else, no zero
// byte) and unicast on a network, so not in 0/8, 127/8 (loopback),
// 224/4 (multicast) or 240/4 (reserved, with the broadcast
// 255.255.255.255).
bool IsUsableDeviceAddress(std::string_view text);
bool IsUsableDeviceAddress(std::wstring_view text);
// Whether hz is one of kDeviceFrequencies.
bool IsDeviceFrequency(uint64_t hz);
// "25000, 50000, 100000, 200000, 400000".
std::string DeviceFrequenciesText();

// The first field of edited settings that must not reach a device: a new
// address or frequency it could not be reached at or run at. Only what
// differs from device (the settings the device holds) is checked, so that
// storing other edits never fails on a value the device already has.
enum class SettingsField { None, Address, Frequency };
SettingsField UnstorableField(const DeviceSettings& device, const DeviceSettings& edited);
// The same for a whole file about to be stored as conf.xml: the address and
// frequency it names, when it reads as a Tarvo's file (else None: whether
// it is one is the reader's business). read gets what the file says.
SettingsField UnstorableFieldInFile(std::string_view text, DeviceSettings& read);
// "address \"224.1.1.1\" is not ...", naming the field and its value in
// settings; empty for None.
std::string UnstorableFieldText(SettingsField field, const DeviceSettings& settings);

// What the data server is told about one channel.
struct ServerChannel {
  bool enabled = true;
  std::wstring name;         // "Tarvo 1234 A1" for serial 1234, channel index 0
  std::wstring unit;         // always "mV"
  float sensitivity = 0.0f;  // mV per unit of sample value at the input: resolution / gain
  float level = 0.0f;        // full scale in mV: |2^31 * sensitivity|
};

using ServerChannelArray = std::array<ServerChannel, kMaxChannels>;

// Rewrites sampleRate (Hz), enabledChannelCount and the first
// settings.channelCount entries of serverChannels; later entries are left
// as they were.
void BuildServerChannels(const DeviceSettings& settings, uint32_t serialNumber,
                         ServerChannelArray& serverChannels, float& sampleRate,
                         uint32_t& enabledChannelCount);

// Conversions between the 8-bit (UTF-8) text of files and links and wide
// text. Any byte string survives the way there and back; wide characters
// that UTF-8 cannot carry become U+FFFD.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

}  // namespace tarvo::settings
