// The table's file: where it is, reading it with a bound, replacing it
// whole, editing it without losing what it holds, and following it.
#include <functional>
#include <string>
#include <utility>

#include "platform.h"
#include "sensors/sensors.h"

namespace tarvo::sensors {

std::string default_path() {
  // Relative values are to be ignored, as for every XDG directory.
  std::string base = platform::environment("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    const std::string home = platform::environment("HOME");
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return base + "/tarvo/sensors.json";
}

Report load(const std::string& path, Table& table) {
  table = Table{};
  Report report;
  std::string text;
  switch (platform::read_bounded(path, kMaxFileBytes, text, report.detail)) {
    case platform::ReadStatus::Ok:
      return parse(text, table);
    case platform::ReadStatus::Missing:
      report.result = SensorsResult::NoFile;
      break;
    case platform::ReadStatus::TooLarge:
      report.result = SensorsResult::TooLarge;
      break;
    case platform::ReadStatus::Failed:
      report.result = SensorsResult::Unreadable;
      break;
  }
  return report;
}

bool save(const std::string& path, const Table& table, std::string* error) {
  std::string why;
  if (platform::replace_file(path, serialise(table), why)) return true;
  if (error) *error = why;
  return false;
}

bool edit(const std::string& path, const std::function<bool(Table&)>& change, std::string* error) {
  Table table;
  const Report report = load(path, table);
  // What could not be read stays in the file for its owner to mend: a
  // table written now would be without it.
  if (report.damaged()) {
    if (error) *error = report.text(path) + " (mend or remove the file first)";
    return false;
  }
  if (!change(table)) return false;
  return save(path, table, error);
}

const Table& Source::table() {
  if (path_.empty()) return table_;
  const platform::FileStamp now = platform::stamp(path_);
  const Stamp seen{now.exists, now.device, now.inode, now.size, now.modified};
  if (read_ && seen == stamp_) return table_;
  stamp_ = seen;
  read_ = true;
  report_ = load(path_, table_);
  damageDue_ = report_.damaged();
  return table_;
}

}  // namespace tarvo::sensors
