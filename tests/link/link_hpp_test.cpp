// The C++ layer of the link against a scripted device on loopback: whole
// files in and out across the 512-byte blocks of a store, loads that break
// off, replies as strings, and the session handle's ownership of the link
// and of the report of a waiting open.
#include <gtest/gtest.h>
#include <uv.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_device.h"
#include "link/link.hpp"

namespace {

using namespace tarvo::link::wire;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace link = tarvo::link;

std::string text_of(const DeviceMessage& m, std::size_t ref_pos) {
  const Bytes b = m.block(ref_pos);
  return b.empty() ? "" : std::string(b.begin(), b.end() - 1);
}

// size bytes that take every value, different for each seed.
std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + seed);
  return text;
}

class LinkHppDevice : public ::testing::Test {
 protected:
  LinkHppDevice() : device("127.0.0.2") {}
  void open() {
    link::Opened opened = link::open_and_wait("127.0.0.2", 10s);
    ASSERT_TRUE(opened.up());
    session = std::move(opened.session);
  }
  // The messages of the transfer opened by the FO for name, the FO first.
  std::vector<DeviceMessage> transfer(const std::string& name) {
    std::vector<DeviceMessage> found;
    for (const DeviceMessage& m : device.messages()) {
      if (found.empty() && m.header.code == kFO && text_of(m, 0) == name)
        found.push_back(m);
      else if (!found.empty() && m.header.id == found[0].header.id)
        found.push_back(m);
    }
    return found;
  }

  FakeDevice device;
  link::Session session;
};

// Each row's file is sent in blocks of the given sizes, then ended as the
// row says. Only a complete transfer is LINK_OK; the others keep their code
// and hand back what came before the break.
TEST_F(LinkHppDevice, LoadFileGivesTheWholeFileOnlyOnSuccess) {
  enum class End { Result, Refusal, Nothing };
  struct Row {
    const char* name;  // also the file name asked for
    std::vector<std::size_t> blocks;
    End end;
    int32_t device_result;
    int32_t expected;
  };
  constexpr std::size_t kBlock = 2048;  // fits a received message of at most 4096 bytes
  // Past the bound of a file held as settings: no bound unless asked for.
  std::vector<std::size_t> large(link::kSettingsLoadLimit / kBlock, kBlock);
  large.push_back(1);
  const std::vector<Row> rows = {
      {"empty.xml", {}, End::Result, 0, LINK_OK},
      {"conf.xml", {100, 200, 50}, End::Result, 0, LINK_OK},
      {"refused.xml", {100}, End::Refusal, 0, LINK_ERR_REFUSED},
      {"missing.xml", {}, End::Result, 2, 2},
      {"short.bin", {512, 300}, End::Result, 22, 22},
      {"large.bin", large, End::Result, 0, LINK_OK},
      // Last: the time-out closes the session for requests.
      {"stalled.xml", {300}, End::Nothing, 0, LINK_ERR_FAILED},
  };
  std::map<std::string, std::string> files;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::size_t size = 0;
    for (std::size_t n : rows[r].blocks) size += n;
    files[rows[r].name] = pattern(size, static_cast<unsigned>(r));
  }
  // By value: the device's thread may still hold its copy of the script
  // when this body's locals go.
  device.set_script([rows, files](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code != kFO) return;
    for (const Row& row : rows) {
      if (text_of(m, 0) != row.name) continue;
      const std::string& file = files.at(row.name);
      std::size_t at = 0;
      for (std::size_t n : row.blocks) {
        const Bytes block(file.begin() + at, file.begin() + at + n);
        d.send_command(file_data(m.header.id, static_cast<uint32_t>(at), block));
        at += n;
      }
      if (row.end == End::Result) d.send_command(file_result(m.header.id, row.device_result));
      if (row.end == End::Refusal) d.send_command(refusal(m.header.id));
    }
  });
  open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const link::Loaded loaded = link::load_file(session.get(), row.name);
    EXPECT_EQ(loaded.result, row.expected);
    const std::string& file = files.at(row.name);
    EXPECT_EQ(loaded.text.size(), file.size());
    EXPECT_TRUE(loaded.text == file);
    EXPECT_FALSE(loaded.capped);
  }
  const link::Loaded after = link::load_file(session.get(), "conf.xml");
  EXPECT_EQ(after.result, LINK_ERR_CLOSED);
  EXPECT_EQ(after.text, "");
}

// A bound asked for ends the load at once, with the session usable, at the
// block that would cross it; the text holds the blocks before, and capped
// says why. A file of exactly the bound is whole.
TEST_F(LinkHppDevice, LoadFileKeepsToTheBoundAskedFor) {
  constexpr std::size_t kBlock = 2048;
  const std::string file = pattern(link::kSettingsLoadLimit + 1, 7);
  // Never ends: only the bound can end the load before the time-out.
  device.set_script([file, kBlock](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code == kDC) d.send_command(reply_text(m.header.id, "pong"));
    if (m.header.code != kFO) return;
    for (std::size_t at = 0; at < file.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, file.size() - at);
      d.send_command(file_data(m.header.id, static_cast<uint32_t>(at),
                               Bytes(file.begin() + at, file.begin() + at + n)));
    }
    if (text_of(m, 0) == "ends.bin") d.send_command(file_result(m.header.id, 0));
  });
  open();
  struct Row {
    const char* name;
    std::size_t bound;
    int32_t expected;
    std::size_t kept;
  } rows[] = {
      {"ends.bin", file.size(), LINK_OK, file.size()},
      {"endless.bin", link::kSettingsLoadLimit, LINK_ERR_FAILED, link::kSettingsLoadLimit},
      {"endless.bin", 3000, LINK_ERR_FAILED, kBlock},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " bound " + std::to_string(row.bound));
    const auto begun = std::chrono::steady_clock::now();
    const link::Loaded loaded = link::load_file(session.get(), row.name, row.bound);
    EXPECT_LT(std::chrono::steady_clock::now() - begun,
              std::chrono::milliseconds(LINK_LOAD_TIMEOUT_MS));
    EXPECT_EQ(loaded.result, row.expected);
    EXPECT_EQ(loaded.capped, row.expected != LINK_OK);
    EXPECT_TRUE(loaded.text == file.substr(0, row.kept));
  }
  const link::Reply reply = link::query(session.get(), "ping");
  EXPECT_EQ(reply.result, LINK_OK);
}

// The source cuts the text into blocks of at most 512 bytes, numbered by
// position; rows on both sides of each block boundary.
TEST_F(LinkHppDevice, StoreFileSendsTheTextInBlocks) {
  struct Row {
    std::size_t size;
    int32_t device_result;  // the device's FR, passed on unchanged
  };
  const Row rows[] = {{0, 0},   {1, 0},    {511, 0},  {512, 27},
                      {513, 0}, {1024, 0}, {1025, 0}, {1300, 22}};
  device.set_script([rows](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code != kFD || !m.block(4).empty()) return;
    // The closing block: the row is in the file name.
    for (const DeviceMessage& fo : d.messages()) {
      if (fo.header.code != kFO || fo.header.id != m.header.id) continue;
      const std::size_t size = std::stoul(text_of(fo, 0));
      for (const Row& row : rows)
        if (row.size == size) d.send_command(file_result(m.header.id, row.device_result));
    }
  });
  open();
  for (const Row& row : rows) {
    const std::string name = std::to_string(row.size);
    SCOPED_TRACE(name + " bytes");
    const std::string text = pattern(row.size, static_cast<unsigned>(row.size));
    EXPECT_EQ(link::store_file(session.get(), name.c_str(), text), row.device_result);

    const std::vector<DeviceMessage> sent = transfer(name);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].u32(4), kModeSave);
    std::string received;
    for (std::size_t i = 1; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(sent[i].header.code, kFD);
      EXPECT_EQ(sent[i].u32(0), received.size());
      const Bytes block = sent[i].block(4);
      const bool closing = i + 1 == sent.size();
      // Every block but the last with data is full; the closing one is empty.
      const std::size_t left = row.size - received.size();
      EXPECT_EQ(block.size(), closing ? 0 : std::min<std::size_t>(left, 512));
      received.append(block.begin(), block.end());
    }
    EXPECT_EQ(sent.size(), 2 + (row.size + 511) / 512);
    EXPECT_TRUE(received == text);
  }
}

TEST_F(LinkHppDevice, DeleteFileSendsDeleteAndPassesTheDeviceResultOn) {
  device.set_script([](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code == kFO && m.u32(4) == kModeDelete)
      d.send_command(file_result(m.header.id, text_of(m, 0) == "old.xml" ? 0 : 2));
  });
  open();
  EXPECT_EQ(link::delete_file(session.get(), "old.xml"), LINK_OK);
  EXPECT_EQ(link::delete_file(session.get(), "gone.xml"), 2);
  const std::vector<DeviceMessage> sent = transfer("gone.xml");
  ASSERT_EQ(sent.size(), 1u);  // the FO alone: no blocks
  EXPECT_EQ(sent[0].u32(4), kModeDelete);
}

TEST_F(LinkHppDevice, QueryGivesTheReplyAsText) {
  const std::string long_reply(3000, 'r');
  device.set_script([long_reply](FakeDevice& d, const DeviceMessage& m) {
    if (m.header.code != kDC) return;
    const std::string command = text_of(m, 0);
    if (command == "refuse")
      d.send_command(refusal(m.header.id));
    else if (command == "long")
      d.send_command(reply_text(m.header.id, long_reply));
    else
      d.send_command(reply_text(m.header.id, "ok " + command));
  });
  open();
  struct Row {
    const char* name;
    const char* command;
    int32_t capacity;
    int32_t result;
    std::string reply;
  };
  const Row rows[] = {
      {"plain reply", "test.1 sqr", link::kReplyCapacity, LINK_OK, "ok test.1 sqr"},
      {"long reply whole", "long", link::kReplyCapacity, LINK_OK, long_reply},
      {"reply cut to the capacity", "long", 8, LINK_OK, long_reply.substr(0, 7)},
      {"no room for a reply", "x", 0, LINK_OK, ""},
      {"refused", "refuse", link::kReplyCapacity, LINK_ERR_REFUSED, ""},
      {"usable after a refusal", "again", 256, LINK_OK, "ok again"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const link::Reply reply = link::query(session.get(), row.command, row.capacity);
    EXPECT_EQ(reply.result, row.result);
    EXPECT_EQ(reply.text, row.reply);
  }
}

TEST(LinkHppNoSession, EveryRequestIsClosed) {
  EXPECT_EQ(link::load_file(nullptr, "conf.xml").result, LINK_ERR_CLOSED);
  EXPECT_EQ(link::store_file(nullptr, "conf.xml", "text"), LINK_ERR_CLOSED);
  EXPECT_EQ(link::delete_file(nullptr, "conf.xml"), LINK_ERR_CLOSED);
  const link::Reply reply = link::query(nullptr, "x");
  EXPECT_EQ(reply.result, LINK_ERR_CLOSED);
  EXPECT_EQ(reply.text, "");
}

TEST(LinkHppOpen, OpenAndWaitTellsWhatHappened) {
  FakeDevice device("127.0.0.2");
  struct Row {
    const char* host;
    bool session;
    bool reported;
    int32_t status;
  };
  const Row rows[] = {
      {"127.0.0.2", true, true, 0},
      {"127.0.0.3", true, true, UV_ECONNREFUSED},  // nothing listens there
      {"localhost", false, false, 0},
      {"", false, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    const link::Opened opened = link::open_and_wait(row.host, 10s);
    EXPECT_EQ(static_cast<bool>(opened.session), row.session);
    EXPECT_EQ(opened.reported, row.reported);
    EXPECT_EQ(opened.status, row.status);
    EXPECT_EQ(opened.up(), row.session && row.reported && row.status == 0);
  }
  EXPECT_FALSE(link::Session::open("1.2.3", nullptr, nullptr));
}

// Links to a device whose accept queue is full stay opening until closed.
class LinkHppPending : public ::testing::Test {
 protected:
  StalledListener listener{"127.0.0.4"};
};

struct Report {
  std::mutex lock;
  int calls = 0;
  int32_t status = 1;
  static int32_t fn(LinkSession*, void* user, int32_t status) {
    auto* r = static_cast<Report*>(user);
    std::lock_guard l(r->lock);
    ++r->calls;
    r->status = status;
    return 0;
  }
  std::pair<int, int32_t> seen() {
    std::lock_guard l(lock);
    return {calls, status};
  }
};

// The open gives up waiting, yet the session lives on; its report, which
// the close still delivers, must find its storage wherever the session moved.
TEST_F(LinkHppPending, NoReportInTimeKeepsTheSessionUntilClosed) {
  link::Opened opened = link::open_and_wait("127.0.0.4", 50ms);
  ASSERT_TRUE(opened.session);
  EXPECT_FALSE(opened.reported);
  EXPECT_FALSE(opened.up());
  link::Session moved = std::move(opened.session);
  EXPECT_FALSE(opened.session);
  EXPECT_TRUE(moved);
  moved.close();
  EXPECT_FALSE(moved);
  moved.close();  // a second close does nothing
}

// Two sessions to one device at once: the second cannot have the device's
// datagrams, which the first holds, and reports that at once; the first
// stays pending.
TEST_F(LinkHppPending, MovesHandOverTheSessionAndCloseWhatTheyReplace) {
  Report first;
  Report second;
  link::Session a = link::Session::open("127.0.0.4", Report::fn, &first);
  link::Session b = link::Session::open("127.0.0.4", Report::fn, &second);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (second.seen().first == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(second.seen(), std::make_pair(1, int32_t{UV_EALREADY}));
  LinkSession* const raw = a.get();
  b = std::move(a);
  // Replacing b's session closed it, with no second report.
  EXPECT_EQ(second.seen(), std::make_pair(1, int32_t{UV_EALREADY}));
  EXPECT_EQ(first.seen().first, 0);
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  {
    link::Session c(std::move(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(first.seen().first, 0);
  }  // c goes, and the link with it: its open is cancelled
  EXPECT_EQ(first.seen(), std::make_pair(1, int32_t{UV_ECANCELED}));
}

}  // namespace
