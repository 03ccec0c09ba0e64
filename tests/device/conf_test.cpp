// The conf.xml flow without a socket, over files kept in memory: which read
// leaves the document accepted, what a store sends and what it refuses to
// send, and what an apply reports when the device stores, ignores or loses
// the file. Then the same flow over a link to a scripted device on
// loopback, for the bound of a load.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../link/fake_device.h"
#include "device/conf.h"
#include "link/link.h"
#include "link/link.hpp"
#include "settings/settings.h"

using tarvo::settings::DeviceSettings;
using tarvo::settings::SettingsField;
using tarvo::settings::SettingsResult;

namespace device_conf_test {
namespace {

using tarvo::device::ConfApply;
using tarvo::device::ConfRead;
using tarvo::device::ConfResult;
using tarvo::device::ConfStore;
using tarvo::device::DeviceConf;
using tarvo::device::FileRequests;
using tarvo::device::kConfName;
namespace link = tarvo::link;

std::string DefaultConf() {
  std::ifstream in(TARVO_DEFAULT_CONF, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Conf(uint32_t serial, uint32_t frequency) {
  return "<Config><Device type=\"37\" serial=\"" + std::to_string(serial) +
         "\"><Ethernet addr=\"10.0.0.5\"/><Freq>" + std::to_string(frequency) +
         "</Freq><QuantityChannelADC>8</QuantityChannelADC><Channel>0xff</Channel></Device></"
         "Config>";
}

// A device's files in memory. Each load gives the next scripted answer, or
// the file as it stands when none is left; a store keeps the text unless
// told to ignore it, and answers with storeResult.
struct MemoryFiles final : FileRequests {
  std::string file;
  std::vector<link::Loaded> answers;  // scripted loads, first first
  int32_t storeResult = LINK_OK;
  bool ignoreStores = false;

  std::vector<std::string> loadNames;
  std::vector<std::size_t> loadBounds;
  std::vector<std::string> stored;

  link::Loaded load(const char* name, std::size_t max_bytes) override {
    loadNames.emplace_back(name);
    loadBounds.push_back(max_bytes);
    if (!answers.empty()) {
      link::Loaded next = answers.front();
      answers.erase(answers.begin());
      return next;
    }
    link::Loaded whole;
    whole.result = LINK_OK;
    whole.text = file;
    return whole;
  }
  int32_t store(const char* name, std::string_view text) override {
    EXPECT_STREQ(name, kConfName);
    stored.emplace_back(text);
    if (!ignoreStores && storeResult == LINK_OK) file = text;
    return storeResult;
  }
};

link::Loaded Answer(int32_t result, std::string text = {}) {
  link::Loaded loaded;
  loaded.result = result;
  loaded.text = std::move(text);
  return loaded;
}

// Reads one after another on one DeviceConf: a failed load changes nothing,
// a refused file makes the document not accepted and keeps the settings,
// the next good file is accepted again. A positive code is the device's
// own result, and the file that came with it is read.
TEST(DeviceConfRead, AcceptanceFollowsTheLastFileThatCame) {
  struct Row {
    const char* what;
    link::Loaded answer;
    ConfResult result;
    SettingsResult check;
    bool accepted;
    uint32_t serial;     // serial() afterwards
    uint32_t frequency;  // settings().frequency afterwards
  };
  const Row rows[] = {
      {"first file", Answer(LINK_OK, Conf(11, 50000)), ConfResult::Ok, SettingsResult::Ok, true, 11,
       50000},
      {"time-out", Answer(LINK_ERR_FAILED, "<Con"), ConfResult::LoadFailed,
       SettingsResult::NotParsed, true, 11, 50000},
      {"streaming", Answer(LINK_ERR_STREAMING), ConfResult::LoadFailed, SettingsResult::NotParsed,
       true, 11, 50000},
      {"not xml", Answer(LINK_OK, "not xml"), ConfResult::Refused, SettingsResult::NotParsed, false,
       11, 50000},
      {"another type", Answer(LINK_OK, "<Config><Device type=\"36\" serial=\"5\"/></Config>"),
       ConfResult::Refused, SettingsResult::WrongType, false, 11, 50000},
      {"failed after a refusal", Answer(-2), ConfResult::LoadFailed, SettingsResult::NotParsed,
       false, 11, 50000},
      {"device's own result", Answer(3, Conf(12, 100000)), ConfResult::Ok, SettingsResult::Ok, true,
       12, 100000},
      {"no serial", Answer(LINK_OK, "<Config><Device type=\"37\"/></Config>"), ConfResult::Refused,
       SettingsResult::NoSerial, false, 12, 100000},
  };
  MemoryFiles files;
  for (const Row& row : rows) files.answers.push_back(row.answer);
  DeviceConf conf;
  EXPECT_FALSE(conf.accepted());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ConfRead read = conf.load(files, "10.0.0.9");
    EXPECT_EQ(read.result, row.result) << conf_result_name(read.result);
    EXPECT_EQ(read.link, row.answer.result);
    EXPECT_EQ(read.check, row.check);
    EXPECT_EQ(read.ok(), row.result == ConfResult::Ok);
    EXPECT_EQ(conf.accepted(), row.accepted);
    EXPECT_EQ(conf.serial(), row.serial);
    EXPECT_EQ(conf.settings().frequency, row.frequency);
  }
  // Every load asked for conf.xml, within the bound of a file held as settings.
  EXPECT_EQ(files.loadNames, std::vector<std::string>(std::size(rows), kConfName));
  EXPECT_EQ(files.loadBounds, std::vector<std::size_t>(std::size(rows), link::kSettingsLoadLimit));
}

// Fields a file lacks keep what the last read left, the host stands in for
// a missing address, and bytes read without a link count as a clean load.
TEST(DeviceConfRead, MissingFieldsKeepTheirValues) {
  DeviceConf conf;
  ASSERT_TRUE(conf.read(Conf(1, 200000), "10.0.0.9").ok());
  const ConfRead read =
      conf.read("<Config><Device type=\"37\" serial=\"2\"/></Config>", "10.0.0.7");
  EXPECT_EQ(read.result, ConfResult::Ok);
  EXPECT_EQ(read.link, LINK_OK);
  EXPECT_EQ(conf.serial(), 2u);
  EXPECT_EQ(conf.settings().frequency, 200000u);
  EXPECT_EQ(conf.settings().address, L"10.0.0.7");
}

// The edits of each row on the default file: what the store sends, or why
// it sends nothing. Only what differs from the device is checked, and a
// failed store keeps its code.
TEST(DeviceConfStore, SendsOnlyEditsTheDeviceCanTake) {
  struct Row {
    const char* what;
    void (*edit)(DeviceSettings&);
    int32_t storeResult;
    ConfResult result;
    SettingsField field;
    const char* sentText;  // in the stored file; nullptr: nothing sent
  };
  const Row rows[] = {
      {"no edit", [](DeviceSettings&) {}, LINK_OK, ConfResult::Unchanged, SettingsField::None,
       nullptr},
      {"resolution only", [](DeviceSettings& s) { s.channels[0].resolution = 2.0f; }, LINK_OK,
       ConfResult::Unchanged, SettingsField::None, nullptr},
      {"channel 0 off", [](DeviceSettings& s) { s.channels[0].enabled = false; }, LINK_OK,
       ConfResult::Ok, SettingsField::None, "<Channel>0x00fffffffffffffe</Channel>"},
      {"new address", [](DeviceSettings& s) { s.address = L"10.1.2.3"; }, LINK_OK, ConfResult::Ok,
       SettingsField::None, "addr=\"10.1.2.3\""},
      {"new frequency", [](DeviceSettings& s) { s.frequency = 400000; }, LINK_OK, ConfResult::Ok,
       SettingsField::None, "<Freq>400000</Freq>"},
      {"multicast address", [](DeviceSettings& s) { s.address = L"224.1.1.1"; }, LINK_OK,
       ConfResult::Unstorable, SettingsField::Address, nullptr},
      {"unspecified address", [](DeviceSettings& s) { s.address = L"0.0.0.0"; }, LINK_OK,
       ConfResult::Unstorable, SettingsField::Address, nullptr},
      {"address cut by a zero",
       [](DeviceSettings& s) { s.address = std::wstring(L"10.1.2.3\0x", 10); }, LINK_OK,
       ConfResult::Unstorable, SettingsField::Address, nullptr},
      {"no frequency of the device", [](DeviceSettings& s) { s.frequency = 12345; }, LINK_OK,
       ConfResult::Unstorable, SettingsField::Frequency, nullptr},
      {"frequency 0", [](DeviceSettings& s) { s.frequency = 0; }, LINK_OK, ConfResult::Unstorable,
       SettingsField::Frequency, nullptr},
      {"device refuses", [](DeviceSettings& s) { s.channels[5].gain = 30.0f; }, LINK_ERR_REFUSED,
       ConfResult::StoreFailed, SettingsField::None, "<KodAmplify>0,0,0,0,0,1,"},
      {"device's own result", [](DeviceSettings& s) { s.channels[5].icp = true; }, 4,
       ConfResult::StoreFailed, SettingsField::None, "<HCPChannel>0x0000000000000020</HCPChannel>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MemoryFiles files;
    files.file = DefaultConf();
    files.storeResult = row.storeResult;
    DeviceConf conf;
    ASSERT_TRUE(conf.load(files, "127.0.0.1").ok());
    DeviceSettings edited = conf.settings();
    row.edit(edited);

    const ConfStore checked = conf.check(edited);
    const ConfStore store = conf.store(files, edited);
    EXPECT_EQ(store.result, row.result) << conf_result_name(store.result);
    EXPECT_EQ(checked.result, row.storeResult == LINK_OK ? row.result : ConfResult::Ok);
    EXPECT_EQ(store.field, row.field);
    EXPECT_EQ(conf.unstorable(edited), row.field);
    EXPECT_EQ(store.sent(), row.sentText != nullptr);
    EXPECT_EQ(store.link, store.sent() ? row.storeResult : LINK_OK);
    ASSERT_EQ(files.stored.size(), row.sentText ? 1u : 0u);
    if (row.sentText) {
      EXPECT_NE(files.stored[0].find(row.sentText), std::string::npos) << files.stored[0];
      // The rest of the file is kept as it was read.
      EXPECT_NE(files.stored[0].find("<Note>kept as read</Note>"), std::string::npos);
    }
    // A store reads nothing back: one load, the first.
    EXPECT_EQ(files.loadNames.size(), 1u);
  }
}

// Nothing is sent into a document that was never accepted, or whose last
// read was refused, whatever the edits.
TEST(DeviceConfStore, NeedsAnAcceptedDocument) {
  MemoryFiles files;
  DeviceConf conf;
  DeviceSettings edited;
  edited.frequency = 50000;
  EXPECT_EQ(conf.store(files, edited).result, ConfResult::NotAccepted);
  ASSERT_TRUE(conf.read(DefaultConf(), "127.0.0.1").ok());
  ASSERT_EQ(conf.read("<Config/>", "127.0.0.1").result, ConfResult::Refused);
  edited = conf.settings();
  edited.channels[0].enabled = false;
  const ConfStore store = conf.store(files, edited);
  EXPECT_EQ(store.result, ConfResult::NotAccepted);
  EXPECT_FALSE(store.sent());
  EXPECT_TRUE(files.stored.empty());
}

// An apply over devices that store, refuse, ignore or lose the file: it
// always reads back once something was sent, and reports the first step
// that went wrong. A failed read back keeps the settings as they were;
// otherwise they are what the device holds.
TEST(DeviceConfApply, ReadsBackWhatTheDeviceHolds) {
  struct Row {
    const char* what;
    int32_t storeResult;
    bool ignoreStores;
    std::vector<link::Loaded> readBack;  // scripted answers after the first load
    ConfResult result;
    ConfResult readBackResult;
    bool holdsEdits;  // settings() equal to the edits afterwards
  };
  const std::vector<Row> rows = {
      {"stored", LINK_OK, false, {}, ConfResult::Ok, ConfResult::Ok, true},
      {"ignored", LINK_OK, true, {}, ConfResult::Mismatch, ConfResult::Ok, false},
      {"refused", LINK_ERR_REFUSED, false, {}, ConfResult::StoreFailed, ConfResult::Ok, false},
      {"store timed out",
       LINK_ERR_FAILED,
       false,
       {Answer(LINK_ERR_CLOSED)},
       ConfResult::StoreFailed,
       ConfResult::LoadFailed,
       false},
      {"read back lost",
       LINK_OK,
       false,
       {Answer(LINK_ERR_FAILED)},
       ConfResult::LoadFailed,
       ConfResult::LoadFailed,
       false},
      {"read back garbled",
       LINK_OK,
       false,
       {Answer(LINK_OK, "<Config><Dev")},
       ConfResult::Refused,
       ConfResult::Refused,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MemoryFiles files;
    files.file = Conf(21, 25000);
    files.storeResult = row.storeResult;
    files.ignoreStores = row.ignoreStores;
    DeviceConf conf;
    ASSERT_TRUE(conf.load(files, "10.0.0.9").ok());
    const DeviceSettings before = conf.settings();
    DeviceSettings edited = before;
    edited.frequency = 200000;
    files.answers = row.readBack;

    const ConfApply apply = conf.apply(files, edited);
    EXPECT_EQ(apply.result, row.result) << conf_result_name(apply.result);
    EXPECT_TRUE(apply.store.sent());
    EXPECT_EQ(apply.store.link, row.storeResult);
    EXPECT_EQ(apply.readBack.result, row.readBackResult);
    EXPECT_EQ(files.stored.size(), 1u);
    EXPECT_EQ(files.loadNames.size(), 2u);
    EXPECT_EQ(conf.settings() == edited, row.holdsEdits);
    if (row.readBackResult == ConfResult::LoadFailed) {
      EXPECT_TRUE(conf.settings() == before);
    }
    EXPECT_EQ(conf.accepted(), row.readBackResult != ConfResult::Refused);
  }
}

// An apply that sends nothing reads nothing either; the read back takes the
// host of the read before it, for a file that names no address.
TEST(DeviceConfApply, SendsNothingForRefusedEditsAndKeepsTheHost) {
  MemoryFiles files;
  files.file = "<Config><Device type=\"37\" serial=\"3\"><Freq>25000</Freq></Device></Config>";
  DeviceConf conf;
  ASSERT_TRUE(conf.load(files, "10.0.0.9").ok());
  DeviceSettings edited = conf.settings();
  for (const uint32_t frequency : {25000u, 1u}) {
    edited.frequency = frequency;
    const ConfApply apply = conf.apply(files, edited);
    EXPECT_EQ(apply.result, frequency == 25000 ? ConfResult::Unchanged : ConfResult::Unstorable);
    EXPECT_FALSE(apply.store.sent());
  }
  EXPECT_TRUE(files.stored.empty());
  EXPECT_EQ(files.loadNames.size(), 1u);

  edited.frequency = 50000;
  const ConfApply apply = conf.apply(files, edited);
  EXPECT_EQ(apply.result, ConfResult::Ok) << conf_result_name(apply.result);
  EXPECT_EQ(conf.settings().address, L"10.0.0.9");
  EXPECT_EQ(conf.settings().frequency, 50000u);
}

// Every code of the table has its own name and a description.
TEST(DeviceConfResult, NamesEveryCode) {
#define CONF_RESULT_ROW(name, text) ConfResult::name,
  const ConfResult codes[] = {CONF_RESULT_MAP(CONF_RESULT_ROW)};
#undef CONF_RESULT_ROW
  std::vector<std::string> names;
  for (const ConfResult code : codes) {
    names.emplace_back(conf_result_name(code));
    EXPECT_FALSE(names.back().empty());
    EXPECT_STRNE(conf_result_text(code), "");
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// Over a link: the device's conf.xml is read, and a file that would go past
// the bound of a file held as settings ends the load at once, before its
// time-out, leaving the last accepted read as it was.
TEST(DeviceConfOverLink, LoadsWithinTheSettingsBound) {
  using namespace tarvo::link::wire;
  const std::string conf56 = DefaultConf();
  // Before the device: its thread reads it until the device goes.
  std::atomic<bool> endless{false};
  FakeDevice device("127.0.0.3");
  device.set_script([conf56, &endless](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code != kFO) return;
    constexpr std::size_t kBlock = 2048;
    if (!endless.load()) {
      d.send_command(file_data(m.header.id, 0, std::vector<uint8_t>(conf56.begin(), conf56.end())));
      d.send_command(file_result(m.header.id, 0));
      return;
    }
    // More than the bound, and no end.
    const std::vector<uint8_t> block(kBlock, ' ');
    for (std::size_t at = 0; at <= link::kSettingsLoadLimit; at += kBlock)
      d.send_command(file_data(m.header.id, static_cast<uint32_t>(at), block));
  });
  link::Opened opened = link::open_and_wait("127.0.0.3", std::chrono::seconds(10));
  ASSERT_TRUE(opened.up());

  DeviceConf conf;
  const ConfRead read = conf.load(opened.session.get(), "127.0.0.3");
  EXPECT_EQ(read.result, ConfResult::Ok) << conf_result_name(read.result);
  EXPECT_EQ(conf.serial(), 1234u);
  EXPECT_EQ(conf.settings().channelCount, 56u);

  endless.store(true);
  const auto begun = std::chrono::steady_clock::now();
  const ConfRead capped = conf.load(opened.session.get(), "127.0.0.3");
  EXPECT_LT(std::chrono::steady_clock::now() - begun,
            std::chrono::milliseconds(LINK_LOAD_TIMEOUT_MS));
  EXPECT_EQ(capped.result, ConfResult::LoadFailed);
  EXPECT_EQ(capped.link, LINK_ERR_FAILED);
  EXPECT_TRUE(conf.accepted());
  EXPECT_EQ(conf.serial(), 1234u);

  opened.session.close();
  EXPECT_EQ(conf.load(static_cast<LinkSession*>(nullptr), "127.0.0.3").link, LINK_ERR_CLOSED);
}

}  // namespace
}  // namespace device_conf_test
