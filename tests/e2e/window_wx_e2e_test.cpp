// The main dialog in the real window (the wx backend under a private X
// server) against a simulated Tarvo: what only the window system can get
// wrong, namely texts the device sends that are not valid UTF-8, and the
// keyboard focus that connecting and starting take from their buttons.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "dialog_harness.h"
#include "ui_wx/wx_window.h"
#include "wx_test_environment.h"

using tarvo::discovery::DeviceMap;
using tarvo::settings::WideFromUtf8;

namespace wx_window_e2e {

using wx_test::WxEnvironment;

const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new WxEnvironment("e2e_wx_window_test"));

// Runs the event loop, timers included, until done() or the deadline.
template <class Done>
bool PumpUntil(Done done, std::chrono::milliseconds deadline = kDeadline) {
  return wx_test::PumpUntil(done, deadline);
}

void Pump() {
  for (int i = 0; i < 5; ++i) wxYield();
}

// The main dialog, open in the real window, with no discovery and no data
// server.
class WxWindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WxEnvironment::Ready()) GTEST_SKIP() << WxEnvironment::Why();
    Open();
  }
  // The window goes first: closing it disconnects from the device.
  void TearDown() override {
    window.reset();
    dlg.reset();
    device.reset();
  }

  void Open() {
    TarvoDlgServices services;
    services.deferDiscovery = true;
    services.snapshot = [](std::optional<uint32_t>&) -> std::optional<DeviceMap> {
      return std::nullopt;
    };
    services.dataServerPresent = [] { return false; };
    dlg = std::make_unique<CTarvoDlg>(std::move(services));
    window = std::make_unique<WxDialogWindow>(*dlg);
    w = window->Window();
    ASSERT_TRUE(wx_test::ShowOnScreen(w));
    Pump();
  }

  wxWindow* Control(unsigned id) const { return w->FindWindow(static_cast<int>(id)); }

  // A real click in the middle of control id.
  void Click(unsigned id) {
    wxWindow* control = Control(id);
    keys.MouseMove(
        control->ClientToScreen(wxPoint(control->GetSize().x / 2, control->GetSize().y / 2)));
    Pump();
    keys.MouseClick();
  }

  // Types the address and connects by a real click on Подключиться.
  bool Connect(const std::string& address) {
    dlg->SetDlgItemText(IDC_ADDRESS, address);
    Click(IDC_CONNECT);
    return PumpUntil([&] { return dlg->State() == LinkStateValue::Connected; });
  }

  std::unique_ptr<tarvo::sim::Simulator> device;
  std::unique_ptr<CTarvoDlg> dlg;
  std::unique_ptr<WxDialogWindow> window;
  wxDialog* w = nullptr;
  wxUIActionSimulator keys;
};

// A device whose conf.xml holds an address with a byte that does not
// decode: the window shows it, the panel is clean after connecting (Apply
// and Cancel disabled, Start enabled), and Apply writes the address back
// byte for byte.
TEST_F(WxWindowEndToEnd, UndecodableDeviceAddressSurvivesTheWindow) {
  const std::string address = "10.0.0.\xE9";
  std::string conf = tarvo::sim::default_conf();
  const std::string attribute = "addr=\"192.168.1.100\"";
  ASSERT_NE(conf.find(attribute), std::string::npos);
  conf.replace(conf.find(attribute), attribute.size(), "addr=\"" + address + "\"");
  device = StartSimulator("127.0.0.21", conf);
  ASSERT_TRUE(Connect("127.0.0.21")) << dlg->GetDlgItemText(IDC_STATUS);

  EXPECT_TRUE(dlg->DeviceSettingsCopy().address == WideFromUtf8(address));
  EXPECT_TRUE(dlg->EditedSettings() == dlg->DeviceSettingsCopy());
  EXPECT_EQ(dlg->GetDlgItemText(IDC_NEW_ADDRESS), address);
  EXPECT_FALSE(static_cast<wxTextCtrl*>(Control(IDC_NEW_ADDRESS))->GetValue().empty());
  EXPECT_FALSE(Control(IDC_APPLY)->IsEnabled());
  EXPECT_FALSE(Control(IDC_CANCEL)->IsEnabled());
  EXPECT_TRUE(Control(IDC_START)->IsEnabled());

  // One channel off, applied: the address goes back as it came.
  Click(IDC_CHANNEL_FIRST + 5);
  ASSERT_TRUE(PumpUntil([&] { return Control(IDC_APPLY)->IsEnabled(); }));
  Click(IDC_APPLY);
  ASSERT_TRUE(PumpUntil([&] { return !dlg->DeviceSettingsCopy().channels[5].enabled; }));
  const std::string stored = device->file("conf.xml").value_or("");
  EXPECT_NE(stored.find("addr=\"" + address + "\""), std::string::npos) << stored;
  EXPECT_TRUE(dlg->EditedSettings() == dlg->DeviceSettingsCopy());
  EXPECT_TRUE(Control(IDC_START)->IsEnabled());
}

// Connecting disables Подключиться and starting disables Запустить while
// each has the keyboard focus; a real Esc still ends the window, which
// disconnects as it goes.
TEST_F(WxWindowEndToEnd, EscapeEndsTheWindowAfterConnectingAndAfterStarting) {
  struct Row {
    const char* name;
    bool start;
  };
  const Row rows[] = {{"after connecting", false}, {"after starting", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!window) Open();
    device = StartSimulator("127.0.0.22");
    ASSERT_TRUE(Connect("127.0.0.22")) << dlg->GetDlgItemText(IDC_STATUS);
    if (row.start) {
      Click(IDC_START);
      ASSERT_TRUE(PumpUntil([&] { return dlg->Streaming(); }));
      Pump();
      EXPECT_FALSE(Control(IDC_START)->IsEnabled());
    }
    keys.Char(WXK_ESCAPE);
    ASSERT_TRUE(PumpUntil([&] { return !window->IsOpen(); }, std::chrono::seconds(3)))
        << "Esc left the window open";
    EXPECT_EQ(DialogBackendAccess::Result(*dlg), IDCANCEL);
    EXPECT_EQ(dlg->State(), LinkStateValue::Idle);
    EXPECT_FALSE(dlg->Streaming());
    TearDown();
  }
}

}  // namespace wx_window_e2e
