// A device's conf.xml as every program that talks to a device handles it:
// loaded from the device (at most the bound of a file held as settings),
// parsed and checked, kept as the document it came in; edits checked before
// anything is sent (an address the device can still be reached at, a
// frequency it runs at); written into the kept document, stored and read
// back. One DeviceConf serves the window's device controller, tarvo-cli,
// the Python package and the forwarding bench alike.
//
// A library of its own over settings/ and link/, rather than a part of
// settings/: settings/ is plain data processing that the bridge, the fuzz
// targets and the local-file commands use without any link, and this flow
// needs the link's file requests. The requests themselves come through
// FileRequests, so that the flow runs without a socket in its tests;
// LinkFiles is the thin wiring to a LinkSession.
//
// Nothing here throws save std::bad_alloc; every outcome is a value. The
// requests block the calling thread for up to their time-outs (2000 ms a
// load, 5000 ms a store).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "link/link.h"
#include "link/link.hpp"
#include "settings/settings.h"

namespace tarvo::device {

// The settings file of every Tarvo, as the link's file requests name it.
inline constexpr const char* kConfName = "conf.xml";

// Outcomes of the flow's steps: name, description. A read ends Ok,
// LoadFailed or Refused; a store Ok, StoreFailed or with one of the three
// reasons it sent nothing; an apply with any of them.
#define CONF_RESULT_MAP(X)                                                               \
  X(Ok, "done")                                                                          \
  X(LoadFailed, "conf.xml could not be loaded from the device")                          \
  X(Refused, "the file is not a Tarvo's settings")                                       \
  X(NotAccepted, "no accepted conf.xml to put the edits into")                           \
  X(Unchanged, "the edits equal the device's settings, so nothing is stored")            \
  X(Unstorable,                                                                          \
    "an edit names an address or a frequency the device cannot be reached at or run at") \
  X(StoreFailed, "the device did not store conf.xml")                                    \
  X(Mismatch, "the device holds other settings than those stored")

enum class ConfResult : int32_t {
#define CONF_RESULT_ENUM(name, text) name,
  CONF_RESULT_MAP(CONF_RESULT_ENUM)
#undef CONF_RESULT_ENUM
};

// "Ok", "LoadFailed", ...
const char* conf_result_name(ConfResult result);
// The description of the table above.
const char* conf_result_text(ConfResult result);

// What a read gave. The settings and the serial number are the DeviceConf's.
struct ConfRead {
  // Ok: read and accepted. LoadFailed: the load gave a negative code, and
  // nothing changed. Refused: the file came and the reader refused it.
  ConfResult result = ConfResult::LoadFailed;
  // The load's code; LINK_OK for bytes read without a link. A positive
  // value is the device's own transfer result: the file that came with it
  // is read like a whole one, as the window does, and a caller that takes
  // only a clean transfer refuses it on this code.
  int32_t link = LINK_ERR_FAILED;
  // The reader's verdict when the file came; Ok exactly when result is Ok.
  settings::SettingsResult check = settings::SettingsResult::NotParsed;

  bool ok() const { return result == ConfResult::Ok; }
};

// What a store did.
struct ConfStore {
  // Ok: stored. StoreFailed: sent, and the store's code in link is not
  // LINK_OK. NotAccepted, Unchanged, Unstorable: nothing was sent.
  ConfResult result = ConfResult::NotAccepted;
  settings::SettingsField field =
      settings::SettingsField::None;  // for Unstorable: the first field refused
  int32_t link = LINK_OK;             // the store's code, once sent

  bool sent() const { return result == ConfResult::Ok || result == ConfResult::StoreFailed; }
};

// What an apply did: a store, then, once something was sent, a read back.
struct ConfApply {
  // The first step that went wrong: the store's (NotAccepted, Unchanged,
  // Unstorable, StoreFailed), the read back's (LoadFailed, Refused), or
  // Mismatch when the device reads back other settings than the edits
  // (operator== of DeviceSettings); Ok when none did.
  ConfResult result = ConfResult::NotAccepted;
  ConfStore store;
  ConfRead readBack;  // only when store.sent()
};

// The two file requests of the flow: LinkFiles over a link, anything else
// that keeps their contract (link::load_file, link::store_file) in tests.
class FileRequests {
 public:
  virtual ~FileRequests() = default;
  // At most max_bytes of the file name (link::load_file).
  virtual link::Loaded load(const char* name, std::size_t max_bytes) = 0;
  // Stores text as the file name: the link's code or the device's result.
  virtual int32_t store(const char* name, std::string_view text) = 0;
};

// The requests over an open LinkSession (nullptr gives LINK_ERR_CLOSED).
class LinkFiles final : public FileRequests {
 public:
  explicit LinkFiles(LinkSession* session) : session_(session) {}
  link::Loaded load(const char* name, std::size_t max_bytes) override;
  int32_t store(const char* name, std::string_view text) override;

 private:
  LinkSession* session_;
};

// One device's conf.xml: the kept document, whether it is accepted (the
// last read of it was Ok), the settings it holds and the serial number.
// Starts with the defaults of DeviceSettings, an empty document, not
// accepted. One thread at a time.
class DeviceConf {
 public:
  DeviceConf() = default;
  DeviceConf(const DeviceConf&) = delete;
  DeviceConf& operator=(const DeviceConf&) = delete;

  bool accepted() const { return accepted_; }
  // What the file last accepted says. Fields its file lacked keep the
  // values they had before, also those of a device read earlier.
  const settings::DeviceSettings& settings() const { return settings_; }
  uint32_t serial() const { return serial_; }

  // Reads received bytes (any length) into the kept document. host is the
  // address the link was opened with, taken as the device's address when
  // the file names none; the read back after a store uses it again. Ok
  // changes the settings and the serial number; Refused leaves them and
  // makes the document not accepted.
  ConfRead read(std::string_view text, std::string_view host);
  // Loads conf.xml over files, at most link::kSettingsLoadLimit bytes, and
  // reads it. A negative code (a larger file among them) is LoadFailed and
  // changes nothing, the document's acceptance included.
  ConfRead load(FileRequests& files, std::string_view host);
  ConfRead load(LinkSession* session, std::string_view host);

  // The first field of edited that must not reach the device, compared
  // with the settings it holds (UnstorableField).
  settings::SettingsField unstorable(const settings::DeviceSettings& edited) const;
  // What store would do with edited, sending nothing: Ok when it would
  // store; else NotAccepted, Unchanged or Unstorable, in that order.
  ConfStore check(const settings::DeviceSettings& edited) const;
  // edited put into the kept document, as the text to store
  // (WriteSettingsDocument over the channel count as read). Checks nothing.
  std::string write(const settings::DeviceSettings& edited);
  // Runs check, and when it passes, write and a store as conf.xml. The
  // store's own code is in the outcome; what the device then holds only a
  // read shows.
  ConfStore store(FileRequests& files, const settings::DeviceSettings& edited);
  ConfStore store(LinkSession* session, const settings::DeviceSettings& edited);
  // Runs store, then, once a file was sent, load with the host of the
  // last read. The read back changes the settings as any read does, so on Ok
  // settings() equals edited.
  ConfApply apply(FileRequests& files, const settings::DeviceSettings& edited);
  ConfApply apply(LinkSession* session, const settings::DeviceSettings& edited);

 private:
  pugi::xml_document document_;
  bool accepted_ = false;
  settings::DeviceSettings settings_;
  uint32_t serial_ = 0;
  std::string host_;
};

}  // namespace tarvo::device
