// The sensor table: its checks, the file's text read and written, the file
// replaced whole and edited without loss, and a source that follows it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "sensors/sensors.h"

namespace sensors_test {

using tarvo::sensors::Report;
using tarvo::sensors::Sensor;
using tarvo::sensors::SensorFault;
using tarvo::sensors::SensorsResult;
using tarvo::sensors::Table;
namespace fs = std::filesystem;
namespace ts = tarvo::sensors;

// A file that cannot be opened gives an empty string, so a comparison with text that is not empty
// also shows that the file is there.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the contents in place, through a symbolic link if there is one. The temporary stream
// closes at the end of the statement, so the text can be read back at once.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A directory of its own under the test's temporary directory, removed
// after.
class Dir {
 public:
  // A constructor cannot use ASSERT, so a failed mkdtemp leaves the path empty for the test to
  // check through path().
  Dir() {
    std::string pattern = testing::TempDir() + "sensors_test_XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~Dir() {
    // The error code form does not throw, which matters in a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Joins the two with a slash and nothing more; the name may hold further slashes, as in
  // "config/tarvo/sensors.json".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SensorTable, SetRefusesWhatIsNoSensorAndKeepsTheTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The cases come in pairs around each limit: channel 55 is taken and 56 refused, a unit of 32
  // bytes taken and 33 refused, a label of 256 taken and 257 refused. "\xc3(" is not UTF-8 because
  // \xc3 opens a two-byte sequence that "(" cannot continue.
  struct Case {
    const char* name;
    int channel;
    Sensor sensor;
    SensorFault fault;
  } cases[] = {
      {"sound", 0, {10.2, "g", "352C33 SN 4711"}, SensorFault::None},
      {"last channel, longest texts",
       55,
       {1e-9, std::string(32, 'u'), std::string(256, 'l')},
       SensorFault::None},
      {"any UTF-8 unit",
       7,
       {1, "m/s\u00b2", "\u0434\u0430\u0442\u0447\u0438\u043a"},
       SensorFault::None},
      {"channel past N4", 56, {1, "g", ""}, SensorFault::Channel},
      {"negative channel", -1, {1, "g", ""}, SensorFault::Channel},
      {"zero sensitivity", 0, {0, "g", ""}, SensorFault::Sensitivity},
      {"negative sensitivity", 0, {-5, "g", ""}, SensorFault::Sensitivity},
      {"NaN sensitivity", 0, {nan, "g", ""}, SensorFault::Sensitivity},
      {"infinite sensitivity", 0, {inf, "g", ""}, SensorFault::Sensitivity},
      {"no unit", 0, {1, "", ""}, SensorFault::Unit},
      {"unit too long", 0, {1, std::string(33, 'u'), ""}, SensorFault::Unit},
      {"unit not UTF-8", 0, {1, "\xff", ""}, SensorFault::Unit},
      {"unit with a line break", 0, {1, "g\n", ""}, SensorFault::Unit},
      {"label too long", 0, {1, "g", std::string(257, 'l')}, SensorFault::Label},
      {"label not UTF-8", 0, {1, "g", "\xc3("}, SensorFault::Label},
      {"label with a control character", 0, {1, "g", "a\x1b[2Jb"}, SensorFault::Label},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    // An entry under another serial, so that a refused set has something it could spoil and an
    // accepted one something it must leave alone.
    ASSERT_EQ(table.set(1, 3, {5, "V", "before"}), SensorFault::None);
    const Table before = table;
    EXPECT_EQ(table.set(1234, c.channel, c.sensor), c.fault);
    if (c.fault == SensorFault::None) {
      EXPECT_EQ(table.find(1234, c.channel), c.sensor);
      // The entry made beforehand and the new one.
      EXPECT_EQ(table.entries().size(), 2u);
    } else {
      // Compares the whole table, so a refusal that had changed or dropped anything would show.
      EXPECT_EQ(table, before);
    }
  }
}

TEST(SensorTable, EntriesStaySortedAndOneAChannel) {
  Table table;
  ASSERT_EQ(table.set(99, 5, {1, "g", ""}), SensorFault::None);
  ASSERT_EQ(table.set(7, 40, {2, "Pa", ""}), SensorFault::None);
  ASSERT_EQ(table.set(7, 2, {3, "V", ""}), SensorFault::None);
  // The same serial and channel as the first set, with every part of the sensor different.
  ASSERT_EQ(table.set(99, 5, {4, "m/s\u00b2", "moved"}), SensorFault::None);
  // Four sets, three entries: the last one replaced the first.
  ASSERT_EQ(table.entries().size(), 3u);
  // The order is by serial, then by channel, whatever the order of the sets: 7/2, 7/40, 99/5.
  EXPECT_EQ(table.entries()[0].serial, 7u);
  EXPECT_EQ(table.entries()[0].channel, 2);
  EXPECT_EQ(table.entries()[1].channel, 40);
  EXPECT_EQ(table.entries()[2].sensor, (Sensor{4, "m/s\u00b2", "moved"}));
  // Serial and channel must both match. The table has a channel 5 under 99 and a channel 2 under
  // 7, but not the other way round.
  EXPECT_FALSE(table.find(7, 5));
  EXPECT_FALSE(table.find(99, 2));
  EXPECT_TRUE(table.clear(7, 40));
  // The result tells whether there was an entry to remove, so a second clear says no.
  EXPECT_FALSE(table.clear(7, 40));
  EXPECT_EQ(table.entries().size(), 2u);
}

TEST(SensorTable, ChannelNamesAndKeys) {
  // Four channels to a letter, the letter in either case: index = letter * 4 + digit - 1, with A
  // as 0. N4 is 13 * 4 + 4 - 1 = 55, the last of 56. A digit outside 1 to 4, or a second digit, is
  // no channel.
  struct Name {
    const char* text;
    std::optional<int> index;
  } names[] = {{"A1", 0},
               {"a4", 3},
               {"B1", 4},
               {"N4", 55},
               {"n1", 52},
               {"O1", std::nullopt},
               {"A5", std::nullopt},
               {"A0", std::nullopt},
               {"A", std::nullopt},
               {"A12", std::nullopt},
               {"", std::nullopt},
               {"1A", std::nullopt}};
  for (const Name& n : names) {
    SCOPED_TRACE(n.text);
    EXPECT_EQ(ts::channel_index(n.text), n.index);
    if (n.index) {
      // Names are written with a capital letter, so "a4" comes back as "A4"; comparing the indices
      // lets that pass.
      EXPECT_EQ(ts::channel_index(ts::channel_name(*n.index)), n.index);
    }
  }
  EXPECT_EQ(ts::channel_name(0), "A1");
  EXPECT_EQ(ts::channel_name(55), "N4");
  // One past the last channel has no name, and asking for it is no error.
  EXPECT_EQ(ts::channel_name(56), "");

  // A key is two hexadecimal numbers of up to 16 digits joined by an underscore. The serial is the
  // upper 32 bits of the first: 4d2 before the last eight digits is 1234. The channel is the upper
  // 32 bits of the second: 500000000 is channel 5, 3700000000 is 0x37 = 55, and 3800000000 is 56,
  // one too many.
  struct Key {
    const char* text;
    bool known;
    uint32_t serial;
    int channel;
  } keys[] = {
      {"4d200000025_0", true, 1234, 0},
      {"4d200000025_500000000", true, 1234, 5},
      {"ffffffff00000025_3700000000", true, 4294967295u, 55},
      {"4d200000025_3800000000", false, 0, 0},  // channel 56
      {"4d200000025_500000001", false, 0, 0},   // low half not 0
      {"4d200000025", false, 0, 0},
      {"_500000000", false, 0, 0},
      {"4d200000025_", false, 0, 0},
      {"4d2000000g5_0", false, 0, 0},
      {"10000000000000025_0", false, 0, 0},  // 17 digits
      {"Tarvo 1234 A1", false, 0, 0},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.text);
    const auto id = ts::channel_of_key(k.text);
    ASSERT_EQ(id.has_value(), k.known);
    // A key that was rightly refused has no parts to compare.
    if (!id) continue;
    EXPECT_EQ(id->serial, k.serial);
    EXPECT_EQ(id->channel, k.channel);
  }
}

// A table with what a file has to carry exactly: texts of every kind and
// sensitivities that are no short decimals.
Table awkward_table() {
  // The checks inside are EXPECT because ASSERT cannot be used in a function that returns a value.
  Table t;
  // The sum is 0.30000000000000004 as a double, not 0.3, so it takes 17 significant digits to read
  // back equal. Serial 0 is the lowest there is.
  EXPECT_EQ(t.set(0, 0, {0.1 + 0.2, "g", ""}), SensorFault::None);
  // The double next above 10. Written with too few digits it would read back as 10 and the tables
  // would differ. The label holds the two characters JSON must escape.
  EXPECT_EQ(t.set(1234, 5, {std::nextafter(10.0, 11.0), "m/s\u00b2", "quote \" and \\ here"}),
            SensorFault::None);
  EXPECT_EQ(t.set(1234, 55, {1e-300, "Pa", std::string(256, 'x')}), SensorFault::None);
  // The highest serial 32 bits can hold, so reading it through a signed 32-bit number would not
  // do.
  EXPECT_EQ(t.set(4294967295u, 20, {1e300, "\u00b5V", "\u65e5\u672c"}), SensorFault::None);
  return t;
}

TEST(SensorFile, WrittenTextReadsBackEqual) {
  const Table table = awkward_table();
  const std::string text = ts::serialise(table);
  Table again;
  // The table is compared as a whole below; the report must also be without a single line about an
  // entry left out.
  const Report report = ts::parse(text, again);
  EXPECT_EQ(report.result, SensorsResult::Ok) << report.text("text");
  EXPECT_TRUE(report.entries.empty());
  EXPECT_EQ(again, table);
  // Writing what was read gives the same bytes, so a load and save with no change between them
  // leaves the text as it was.
  EXPECT_EQ(ts::serialise(again), text);
  // An empty table is a file too.
  Table none;
  EXPECT_EQ(ts::parse(ts::serialise(Table{}), none).result, SensorsResult::Ok);
  EXPECT_TRUE(none.empty());
}

TEST(SensorFile, RefusalsKeepEverySoundEntry) {
  const std::string good = R"({"serial": 1234, "channel": "A1", "sensitivity": 10, "unit": "g"})";
  // Builds a file around the given entries; a case passes its own head to vary the format or
  // version and otherwise gets a sound one.
  auto file = [](const std::string& entries,
                 const std::string& head = R"("format": "tarvo-sensors", "version": 1)") {
    return "{" + head + ", \"sensors\": [" + entries + "]}";
  };
  // A fault in the text or its outer form gives no entries at all, while a faulty entry costs just
  // itself. Among the bad entries 13 are refused and 2 kept, the first and the last. The
  // thirteenth is "a1" under serial 1234: the same channel as A1, so a duplicate although its
  // sensor differs. A newer version still has its sound entries read.
  struct Case {
    const char* name;
    std::string text;
    SensorsResult result;
    size_t kept;     // sound entries read
    size_t refused;  // lines about entries left out
  } cases[] = {
      {"sound", file(good), SensorsResult::Ok, 1, 0},
      {"no version is the first", file(good, R"("format": "tarvo-sensors")"), SensorsResult::Ok, 1,
       0},
      {"members of later versions are passed over",
       file(R"({"serial": 1, "channel": "b2", "sensitivity": 1.5, "unit": "V", "range": 5})"),
       SensorsResult::Ok, 1, 0},
      {"newer version", file(good, R"("format": "tarvo-sensors", "version": 2)"),
       SensorsResult::Newer, 1, 0},
      {"version not a number", file(good, R"("format": "tarvo-sensors", "version": "1")"),
       SensorsResult::NotTable, 0, 0},
      {"other format", file(good, R"("format": "other", "version": 1)"), SensorsResult::NotTable, 0,
       0},
      {"no list", R"({"format": "tarvo-sensors", "version": 1})", SensorsResult::NotTable, 0, 0},
      {"list not an array", R"({"format": "tarvo-sensors", "sensors": {}})",
       SensorsResult::NotTable, 0, 0},
      {"an array", "[]", SensorsResult::NotTable, 0, 0},
      {"empty text", "", SensorsResult::NotJson, 0, 0},
      {"cut short", file(good).substr(0, 60), SensorsResult::NotJson, 0, 0},
      {"not UTF-8",
       file(R"({"serial": 1, "channel": "A1", "sensitivity": 1, "unit": ")"
            "\xff\"}"),
       SensorsResult::NotJson, 0, 0},
      {"too large", std::string(ts::kMaxFileBytes + 1, ' '), SensorsResult::TooLarge, 0, 0},
      {"deeply nested",
       std::string(ts::kMaxFileBytes / 2, '[') + std::string(ts::kMaxFileBytes / 2, ']'),
       SensorsResult::NotTable, 0, 0},
      {"bad entries among sound ones",
       file(good +
            R"(, 7, {"channel": "A2", "sensitivity": 1, "unit": "g"},)"
            R"({"serial": -1, "channel": "A2", "sensitivity": 1, "unit": "g"},)"
            R"({"serial": 4294967296, "channel": "A2", "sensitivity": 1, "unit": "g"},)"
            R"({"serial": 1.5, "channel": "A2", "sensitivity": 1, "unit": "g"},)"
            R"({"serial": 1, "channel": "Z9", "sensitivity": 1, "unit": "g"},)"
            R"({"serial": 1, "channel": 3, "sensitivity": 1, "unit": "g"},)"
            R"({"serial": 1, "channel": "A3", "sensitivity": 0, "unit": "g"},)"
            R"({"serial": 1, "channel": "A3", "sensitivity": "1", "unit": "g"},)"
            R"({"serial": 1, "channel": "A3", "sensitivity": 1},)"
            R"({"serial": 1, "channel": "A3", "sensitivity": 1, "unit": ""},)"
            R"({"serial": 1, "channel": "A3", "sensitivity": 1, "unit": "g", "label": 5},)"
            R"({"serial": 1234, "channel": "a1", "sensitivity": 2, "unit": "V"},)"
            R"({"serial": 1, "channel": "A4", "sensitivity": 3, "unit": "Pa", "label": "x"})"),
       SensorsResult::BadEntries, 2, 13},
      {"a number past a double",
       file(R"({"serial": 1, "channel": "A3", "sensitivity": 1e999, "unit": "g"})"),
       SensorsResult::NotJson, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    // No case holds serial 9. If parse added to the table instead of emptying it first, each count
    // of kept entries would be one too high.
    ASSERT_EQ(table.set(9, 9, {1, "g", ""}), SensorFault::None);  // emptied by the read
    const Report report = ts::parse(c.text, table);
    EXPECT_EQ(report.result, c.result) << report.text("text");
    EXPECT_EQ(table.entries().size(), c.kept);
    EXPECT_EQ(report.entries.size(), c.refused) << report.text("text");
    // In these cases any result but Ok counts as damaged, a newer version among them. A missing
    // file, which is not damage, is checked with load further down.
    EXPECT_EQ(report.damaged(), c.result != SensorsResult::Ok);
  }
  // The lines say which entry and why; the duplicate keeps the first.
  Table table;
  const Report report = ts::parse(
      file(good + R"(, {"serial": 1234, "channel": "A1", "sensitivity": 2, "unit": "V"})"), table);
  ASSERT_EQ(report.entries.size(), 1u);
  // The line gives the position, counted from 1, the serial and channel, and the reason.
  EXPECT_EQ(report.entries[0],
            std::string("entry 2 (1234 A1) ") + ts::sensor_fault_text(SensorFault::Duplicate));
  // Still 10 g, not the 2 V of the later entry.
  EXPECT_EQ(table.find(1234, 0), (Sensor{10, "g", ""}));
}

TEST(SensorFile, DefaultPathFollowsTheConfigurationDirectory) {
  // An absolute XDG_CONFIG_HOME wins. A relative one is passed over as if unset, and the path then
  // goes through .config under HOME.
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* path;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/tarvo/sensors.json"},
      {"relative", "/home/u", "/home/u/.config/tarvo/sensors.json"},
      {"", "/home/u", "/home/u/.config/tarvo/sensors.json"},
      {nullptr, "/home/u", "/home/u/.config/tarvo/sensors.json"},
      {nullptr, nullptr, ""},
  };
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copies, because the pointers from getenv may no longer hold once the variables are set below.
  // The pointers themselves then serve to tell whether a variable was set at all.
  const std::string savedXdg = xdg ? xdg : "", savedHome = home ? home : "";
  // setenv cannot express "not there", so a null value removes the variable instead.
  auto put = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    put("XDG_CONFIG_HOME", c.xdg);
    put("HOME", c.home);
    // EXPECT and not ASSERT: the loop must run to its end so that the environment is put back for
    // the other tests of this process.
    EXPECT_EQ(ts::default_path(), c.path);
  }
  // A variable that was unset before is unset again, not left as an empty one.
  put("XDG_CONFIG_HOME", xdg ? savedXdg.c_str() : nullptr);
  put("HOME", home ? savedHome.c_str() : nullptr);
}

TEST(SensorFile, SaveReplacesTheFileWholeAndPrivately) {
  Dir dir;
  ASSERT_FALSE(dir.path().empty());
  // The directory is made, for its owner alone.
  const std::string path = dir / "config/tarvo/sensors.json";
  std::string error;
  // Neither config nor config/tarvo exists yet, so save has to make both levels.
  ASSERT_TRUE(ts::save(path, awkward_table(), &error)) << error;
  struct stat st;
  ASSERT_EQ(::stat((dir / "config/tarvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Readable and writable by the owner, with nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Table back;
  EXPECT_EQ(ts::load(path, back).result, SensorsResult::Ok);
  EXPECT_EQ(back, awkward_table());

  // A link in the file's place is replaced, not written through.
  const std::string victim = dir / "victim";
  write_file(victim, "keep");
  fs::remove(path);
  // path is now a link to victim. A save that simply opened path for writing would follow it and
  // overwrite victim's text.
  fs::create_symlink(victim, path);
  ASSERT_TRUE(ts::save(path, Table{}, &error)) << error;
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  // Nothing is left beside it.
  size_t files = 0;
  // The finished table is the one file allowed here; a temporary file left behind by either save
  // would make it two.
  for (const auto& e : fs::directory_iterator(dir / "config/tarvo")) files += e.exists() ? 1 : 0;
  EXPECT_EQ(files, 1u);

  // A save that cannot be done says why and leaves no file.
  write_file(dir / "plain", "x");
  // "plain" is an ordinary file, so it cannot serve as the directory of the new one, and making
  // that directory must fail.
  EXPECT_FALSE(ts::save(dir / "plain/sensors.json", Table{}, &error));
  EXPECT_NE(error.find("plain"), std::string::npos) << error;
}

TEST(SensorFile, LoadSaysWhatItCannotRead) {
  Dir dir;
  Table table;
  EXPECT_EQ(ts::load(dir / "none.json", table).result, SensorsResult::NoFile);
  // A missing file is the normal state before the first set, so it is reported but does not count
  // as damage.
  EXPECT_FALSE(ts::load(dir / "none.json", table).damaged());
  // The path exists but is a directory, which is a different answer from no file at all.
  EXPECT_EQ(ts::load(dir.path(), table).result, SensorsResult::Unreadable);
  // A FIFO in the file's place is not waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const Report fifo = ts::load(dir / "fifo", table);
  EXPECT_EQ(fifo.result, SensorsResult::Unreadable);
  EXPECT_FALSE(fifo.detail.empty());
  // One byte over the limit. The contents are only spaces, so the answer has to come from the size
  // and not from the parser.
  write_file(dir / "large", std::string(ts::kMaxFileBytes + 1, ' '));
  EXPECT_EQ(ts::load(dir / "large", table).result, SensorsResult::TooLarge);
}

TEST(SensorFile, EditKeepsADamagedFileAsItIs) {
  Dir dir;
  const std::string path = dir / "sensors.json";
  // The bool a change returns decides the edit: true has the table written, false gives it up.
  auto add = [](Table& t) { return t.set(1234, 0, {10, "g", ""}) == SensorFault::None; };
  std::string error;
  // No file yet: the edit makes one.
  ASSERT_TRUE(ts::edit(path, add, &error)) << error;
  Table table;
  ASSERT_EQ(ts::load(path, table).result, SensorsResult::Ok);
  EXPECT_TRUE(table.find(1234, 0));
  // A change that gives up writes nothing.
  const std::string before = read_file(path);
  // There is no entry for 1/1, so clear returns false and the edit fails with the file untouched.
  EXPECT_FALSE(ts::edit(
      path, [](Table& t) { return t.clear(1, 1); }, &error));
  EXPECT_EQ(read_file(path), before);

  // Three ways not to be sound: JSON cut short, a bad entry beside a good one, and a version newer
  // than this code reads. Writing back what could be read would lose the rest in each of them.
  const std::string damaged[] = {
      "{\"format\": \"tarvo-sensors\", \"sensors\": [{\"serial\": 1}",
      "{\"format\": \"tarvo-sensors\", \"sensors\": [7, {\"serial\": 1, \"channel\": \"A1\", "
      "\"sensitivity\": 1, \"unit\": \"g\"}]}",
      "{\"format\": \"tarvo-sensors\", \"version\": 9, \"sensors\": []}",
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    write_file(path, text);
    // Emptied so that a message left from the round before cannot satisfy the check for the path.
    error.clear();
    EXPECT_FALSE(ts::edit(path, add, &error));
    // add would succeed on any table it was given, so an unchanged text shows that the edit
    // stopped before writing.
    EXPECT_EQ(read_file(path), text);
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

TEST(SensorFile, SourceReadsTheFileAgainOnlyWhenItChanged) {
  Dir dir;
  const std::string path = dir / "sensors.json";
  ts::Source source(path);
  // The source is made before its file exists; that gives an empty table and no damage.
  EXPECT_TRUE(source.table().empty());
  EXPECT_EQ(source.report().result, SensorsResult::NoFile);
  EXPECT_FALSE(source.take_damage());

  Table table;
  ASSERT_EQ(table.set(1234, 3, {2, "Pa", ""}), SensorFault::None);
  std::string error;
  ASSERT_TRUE(ts::save(path, table, &error)) << error;
  // Nothing tells the source about the save: the call to table() itself finds that the file is
  // there now.
  EXPECT_EQ(source.table(), table);

  // Damaged: the sound entries, and the damage said once.
  write_file(path, R"({"format": "tarvo-sensors", "sensors": [{"serial": 5, "channel": "B1", )"
                   R"("sensitivity": 1, "unit": "V"}, 3]})");
  // Channel 4 is B1. The entry of the earlier save, 1234/3, is not in this file, which replaced
  // it.
  EXPECT_TRUE(source.table().find(5, 4));
  EXPECT_EQ(source.report().result, SensorsResult::BadEntries);
  // Taking the damage also clears it, so a caller can ask after each table() and report it once.
  EXPECT_TRUE(source.take_damage());
  // The file has not changed since, so this call must not raise the same damage again.
  source.table();
  EXPECT_FALSE(source.take_damage());

  fs::remove(path);
  // When the file goes, its entries go too; the last good table is not kept.
  EXPECT_TRUE(source.table().empty());
  EXPECT_TRUE(ts::Source("").table().empty());
}

}  // namespace sensors_test
