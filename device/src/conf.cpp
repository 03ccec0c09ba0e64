// The conf.xml flow over the two file requests: load and read, check,
// write into the kept document, store, read back.
#include "device/conf.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/link.hpp"
#include "settings/settings.h"

using tarvo::settings::DeviceSettings;
using tarvo::settings::ReadSettingsDocument;
using tarvo::settings::SettingsField;
using tarvo::settings::SettingsResult;
using tarvo::settings::UnstorableField;
using tarvo::settings::WriteSettingsDocument;

namespace tarvo::device {

const char* conf_result_name(ConfResult result) {
  switch (result) {
#define CONF_RESULT_NAME(name, text) \
  case ConfResult::name:             \
    return #name;
    CONF_RESULT_MAP(CONF_RESULT_NAME)
#undef CONF_RESULT_NAME
  }
  // Reached only by a value outside the table, such as a cast integer, since the macro makes a
  // case for each entry.
  return "";
}

const char* conf_result_text(ConfResult result) {
  switch (result) {
#define CONF_RESULT_TEXT(name, text) \
  case ConfResult::name:             \
    return text;
    CONF_RESULT_MAP(CONF_RESULT_TEXT)
#undef CONF_RESULT_TEXT
  }
  return "";
}

link::Loaded LinkFiles::load(const char* name, std::size_t max_bytes) {
  return link::load_file(session_, name, max_bytes);
}

int32_t LinkFiles::store(const char* name, std::string_view text) {
  return link::store_file(session_, name, text);
}

ConfRead DeviceConf::read(std::string_view text, std::string_view host) {
  ConfRead outcome;
  outcome.link = LINK_OK;
  // Kept whatever the verdict, so a refused read also sets the host that a later apply loads with.
  host_ = host;
  outcome.check = ReadSettingsDocument(document_, text, host, settings_, serial_);
  accepted_ = outcome.check == SettingsResult::Ok;
  outcome.result = accepted_ ? ConfResult::Ok : ConfResult::Refused;
  return outcome;
}

ConfRead DeviceConf::load(FileRequests& files, std::string_view host) {
  const link::Loaded loaded = files.load(kConfName, link::kSettingsLoadLimit);
  // Only negative codes end here, before read() runs, so the document, its acceptance and the host
  // stay as they were. A positive code goes on with the text that came.
  if (loaded.result < 0) {
    ConfRead failed;
    // The defaults of ConfRead already say LoadFailed and NotParsed; only the code is missing.
    failed.link = loaded.result;
    return failed;
  }
  ConfRead outcome = read(loaded.text, host);
  // read() has set LINK_OK, so the load's own code must be put in after it.
  outcome.link = loaded.result;
  return outcome;
}

ConfRead DeviceConf::load(LinkSession* session, std::string_view host) {
  LinkFiles files(session);
  return load(files, host);
}

SettingsField DeviceConf::unstorable(const DeviceSettings& edited) const {
  return UnstorableField(settings_, edited);
}

ConfStore DeviceConf::check(const DeviceSettings& edited) const {
  ConfStore outcome;
  // Tested first because without an accepted document settings_ may be the defaults or belong to
  // an earlier read, and comparing edits with them would mean nothing.
  if (!accepted_) {
    outcome.result = ConfResult::NotAccepted;
  } else if (edited == settings_) {
    outcome.result = ConfResult::Unchanged;
  } else if ((outcome.field = unstorable(edited)) != SettingsField::None) {
    // The condition above has already put the refused field into the outcome.
    outcome.result = ConfResult::Unstorable;
  } else {
    outcome.result = ConfResult::Ok;
  }
  return outcome;
}

std::string DeviceConf::write(const DeviceSettings& edited) {
  // The masks and the gain list cover the channels the device has.
  return WriteSettingsDocument(document_, edited, settings_.channelCount);
}

ConfStore DeviceConf::store(FileRequests& files, const DeviceSettings& edited) {
  ConfStore outcome = check(edited);
  if (outcome.result != ConfResult::Ok) return outcome;
  // Writing changes the kept document, but settings_ keeps the values last read until the next
  // accepted read.
  outcome.link = files.store(kConfName, write(edited));
  // Any code but LINK_OK counts as a failure here, positive ones included, whereas load() goes on
  // to read the file on a positive code.
  if (outcome.link != LINK_OK) outcome.result = ConfResult::StoreFailed;
  return outcome;
}

ConfStore DeviceConf::store(LinkSession* session, const DeviceSettings& edited) {
  LinkFiles files(session);
  return store(files, edited);
}

ConfApply DeviceConf::apply(FileRequests& files, const DeviceSettings& edited) {
  ConfApply outcome;
  outcome.store = store(files, edited);
  outcome.result = outcome.store.result;
  // sent() also holds for StoreFailed, so the device is read back after a failed store too, and an
  // accepted read refreshes settings_ with what it holds.
  if (!outcome.store.sent()) return outcome;
  // The host is copied: the read assigns it anew.
  const std::string host = host_;
  outcome.readBack = load(files, host);
  // A store failure stays the overall result even if the read back succeeds; readBack still
  // carries its own outcome.
  if (outcome.result != ConfResult::Ok) return outcome;
  if (!outcome.readBack.ok()) {
    outcome.result = outcome.readBack.result;
  } else if (!(settings_ == edited)) {
    // load() has just replaced settings_ with the device's values. If a store ends in LINK_OK but
    // the file read back still has the old frequency, the comparison fails and the result is
    // Mismatch.
    outcome.result = ConfResult::Mismatch;
  }
  return outcome;
}

ConfApply DeviceConf::apply(LinkSession* session, const DeviceSettings& edited) {
  LinkFiles files(session);
  return apply(files, edited);
}

}  // namespace tarvo::device
