// The conf.xml flow over the two file requests: load and read, check,
// write into the kept document, store, read back.
#include "device/conf.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/link.hpp"
#include "settings/settings.h"

namespace tarvo::device {

const char* conf_result_name(ConfResult result) {
  switch (result) {
#define CONF_RESULT_NAME(name, text) \
  case ConfResult::name:             \
    return #name;
    CONF_RESULT_MAP(CONF_RESULT_NAME)
#undef CONF_RESULT_NAME
  }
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

link::Loaded LinkFiles::Load(const char* name, std::size_t maxBytes) {
  return link::load_file(session_, name, maxBytes);
}

int32_t LinkFiles::Store(const char* name, std::string_view text) {
  return link::store_file(session_, name, text);
}

ConfRead DeviceConf::Read(std::string_view text, std::string_view host) {
  ConfRead read;
  read.link = LINK_OK;
  host_ = host;
  read.check = ReadSettingsDocument(document_, text, host, settings_, serial_);
  accepted_ = read.check == SettingsResult::Ok;
  read.result = accepted_ ? ConfResult::Ok : ConfResult::Refused;
  return read;
}

ConfRead DeviceConf::Load(FileRequests& files, std::string_view host) {
  const link::Loaded loaded = files.Load(kConfName, link::kSettingsLoadLimit);
  if (loaded.result < 0) {
    ConfRead failed;
    failed.link = loaded.result;
    return failed;
  }
  ConfRead read = Read(loaded.text, host);
  read.link = loaded.result;
  return read;
}

ConfRead DeviceConf::Load(LinkSession* session, std::string_view host) {
  LinkFiles files(session);
  return Load(files, host);
}

SettingsField DeviceConf::Unstorable(const DeviceSettings& edited) const {
  return UnstorableField(settings_, edited);
}

ConfStore DeviceConf::Check(const DeviceSettings& edited) const {
  ConfStore check;
  if (!accepted_) {
    check.result = ConfResult::NotAccepted;
  } else if (edited == settings_) {
    check.result = ConfResult::Unchanged;
  } else if ((check.field = Unstorable(edited)) != SettingsField::None) {
    check.result = ConfResult::Unstorable;
  } else {
    check.result = ConfResult::Ok;
  }
  return check;
}

std::string DeviceConf::Write(const DeviceSettings& edited) {
  // The masks and the gain list cover the channels the device has.
  return WriteSettingsDocument(document_, edited, settings_.channelCount);
}

ConfStore DeviceConf::Store(FileRequests& files, const DeviceSettings& edited) {
  ConfStore store = Check(edited);
  if (store.result != ConfResult::Ok) return store;
  store.link = files.Store(kConfName, Write(edited));
  if (store.link != LINK_OK) store.result = ConfResult::StoreFailed;
  return store;
}

ConfStore DeviceConf::Store(LinkSession* session, const DeviceSettings& edited) {
  LinkFiles files(session);
  return Store(files, edited);
}

ConfApply DeviceConf::Apply(FileRequests& files, const DeviceSettings& edited) {
  ConfApply apply;
  apply.store = Store(files, edited);
  apply.result = apply.store.result;
  if (!apply.store.sent()) return apply;
  // The host is copied: the read assigns it anew.
  const std::string host = host_;
  apply.readBack = Load(files, host);
  if (apply.result != ConfResult::Ok) return apply;
  if (!apply.readBack.ok()) {
    apply.result = apply.readBack.result;
  } else if (!(settings_ == edited)) {
    apply.result = ConfResult::Mismatch;
  }
  return apply;
}

ConfApply DeviceConf::Apply(LinkSession* session, const DeviceSettings& edited) {
  LinkFiles files(session);
  return Apply(files, edited);
}

}  // namespace tarvo::device
