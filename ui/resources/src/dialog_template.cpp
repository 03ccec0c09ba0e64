// Template IDD_TARVO_DIALOG: every control, in template (and tab) order, with
// its place in dialog units.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "parts.h"
#include "resources/resource.h"

namespace {

using K = ControlKind;

// Left edge of module box i (A..N).
int ModuleX(unsigned i) { return 7 + 46 * static_cast<int>(i); }

// Letter and number both come from the zero-based i: 0 gives "A (01)" and 13, the last box, gives
// "N (14)".
std::string ModuleCaption(unsigned i) {
  char text[16];
  std::snprintf(text, sizeof text, "%c (%02u)", 'A' + i, i + 1);
  return text;
}

// prefix followed by n in decimal ("#1", "Канал 1").
std::string Numbered(const char* prefix, unsigned n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

}  // namespace

// Each call builds a fresh template and returns it by value. Controls added as not visible are
// still created by the wx backend, so they can be found by identifier and shown later.
DialogTemplate MakeTarvoDialogTemplate() {
  DialogTemplate t;
  t.id = IDD_TARVO_DIALOG;
  t.caption = "Tarvo";
  t.cx = 655;
  t.cy = 243;
  t.pointSize = 8;
  // Appends to t.controls through a reference to t. Only the IconPicture entries pass an icon; the
  // others leave it 0.
  auto add = [&](unsigned id, K kind, std::string caption, DialogRect place, bool visible = true,
                 unsigned icon = 0) {
    t.controls.push_back({id, kind, std::move(caption), place, visible, icon});
  };

  add(IDC_ADDRESS_LABEL, K::Label, "IP-адрес", {14, 9, 30, 8});
  add(IDC_ADDRESS, K::Edit, "", {56, 7, 59, 13});
  // The height of 30 is that of the opened list; the wx backend makes the closed field 13 units
  // high.
  add(IDC_DEVICE_LIST, K::DropDownList, "", {121, 7, 115, 30});
  add(IDC_CONNECT, K::PushButton, "Подключиться", {246, 7, 64, 14});
  add(IDC_DISCONNECT, K::PushButton, "Отключиться", {316, 7, 64, 14});
  add(IDC_STATUS, K::ReadOnlyEdit, "", {388, 8, 257, 12});
  add(IDC_FREQUENCY_LABEL, K::Label, "Частота дискретизации", {480, 166, 84, 8});
  add(IDC_FREQUENCY, K::DropDownList, "", {573, 164, 62, 30});
  add(IDC_APPLY, K::PushButton, "Применить", {541, 199, 50, 14});
  add(IDC_CANCEL, K::PushButton, "Отменить", {597, 199, 50, 14});
  add(IDC_START, K::PushButton, "Запустить", {541, 218, 50, 14});
  add(IDC_STOP, K::PushButton, "Остановить", {597, 218, 50, 14});

  // The frames share IDC_STATIC, so the wx backend keeps them out of its lookup by identifier and
  // binds no events to them. A step of 46 with a width of 42 leaves 4 units between frames; the
  // last, i = 13, spans 605 to 647 of the 655.
  for (unsigned i = 0; i < kModuleBoxes; ++i)
    add(IDC_STATIC, K::GroupBox, ModuleCaption(i), {ModuleX(i), 54, 42, 96});
  for (unsigned i = 0; i < kModuleBoxes; ++i)
    add(IDC_MODULE_FIRST + i, K::ThreeStateBox, "", {ModuleX(i) + 5, 64, 22, 8}, false);
  for (unsigned i = 0; i < kModuleBoxes; ++i)
    add(IDC_MODULE_LAMP_FIRST + i, K::IconPicture, "", {ModuleX(i) + 29, 64, 20, 20}, false,
        IDI_LAMP_ON);
  // k runs module by module, four rows each: k = 5 gives i = 1 and j = 1, hence identifier 2005
  // with caption "#2" at x = 58, y = 98. The lamp loop must split k the same way, or lamps would
  // stand beside the wrong boxes.
  for (unsigned k = 0; k < kChannelBoxes; ++k) {
    const unsigned i = k / kChannelRows, j = k % kChannelRows;
    add(IDC_CHANNEL_FIRST + k, K::CheckBox, Numbered("#", j + 1),
        {ModuleX(i) + 5, 84 + 14 * static_cast<int>(j), 22, 8}, false);
  }
  // Lamp k stands 24 units right of box k: 2105 is at x = 82, y = 98. The wx backend takes only
  // the origin from this place and makes the picture 16 pixels square.
  for (unsigned k = 0; k < kChannelBoxes; ++k) {
    const unsigned i = k / kChannelRows, j = k % kChannelRows;
    add(IDC_CHANNEL_LAMP_FIRST + k, K::IconPicture, "",
        {ModuleX(i) + 29, 84 + 14 * static_cast<int>(j), 20, 20}, false, IDI_LAMP_ON);
  }
  for (unsigned i = 0; i < kModuleBoxes; ++i)
    add(IDC_MODULE_SELECT_FIRST + i, K::PushLikeBox, "...", {ModuleX(i) + 5, 138, 33, 10}, false);

  add(IDC_ANALOGUE_GROUP, K::GroupBox, "", {7, 156, 243, 76});
  // The ICP and gain boxes use the same step of 16, one unit higher, so row j lines up: j = 3 puts
  // the label at 217 and the boxes at 216.
  for (unsigned j = 0; j < kChannelRows; ++j)
    add(IDC_CHANNEL_LABEL_FIRST + j, K::Label, Numbered("Канал ", j + 1),
        {29, 169 + 16 * static_cast<int>(j), 28, 8});
  for (unsigned j = 0; j < kChannelRows; ++j)
    add(IDC_ICP_FIRST + j, K::CheckBox, "ICP", {68, 168 + 16 * static_cast<int>(j), 24, 10}, false);
  for (unsigned j = 0; j < kChannelRows; ++j)
    add(IDC_GAIN_FIRST + j, K::CheckBox, "КУ 30", {98, 168 + 16 * static_cast<int>(j), 33, 10},
        false);
  add(IDC_TEST_LABEL, K::Label, "Тест", {150, 169, 16, 8});
  add(IDC_TEST, K::DropDownList, "", {178, 167, 58, 30});
  add(IDC_NEW_ADDRESS_LABEL, K::Label, "Новый IP-адрес", {303, 204, 56, 8});
  add(IDC_NEW_ADDRESS, K::Edit, "", {372, 201, 62, 14});

  add(IDC_TRIM, K::Edit, "", {372, 182, 40, 14});
  add(IDC_TRIM_LABEL, K::Label, "Подстройка", {303, 185, 42, 8});
  add(IDC_SERIAL, K::Edit, "", {372, 163, 40, 14});
  add(IDC_SERIAL_LABEL, K::Label, "Серийный номер", {303, 165, 59, 8});
  return t;
}
