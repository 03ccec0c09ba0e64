// The resources of the main window: template, strings, icons.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "resources/resource.h"

namespace {

// Holds the expected resources of the main window as hand-written tables and compares them with
// what TarvoResources() returns. The dialog tests reach the template through Main(), which throws
// when the lookup gives null, so a lost dialog fails the test instead of being dereferenced. The
// string and icon tests query the resource set directly. The tests only read, so they share no
// changing state and can run in any order.
const DialogTemplate& Main() {
  const DialogTemplate* t = TarvoResources().FindDialog(IDD_TARVO_DIALOG);
  if (!t) throw std::runtime_error("no main dialog");
  return *t;
}

TEST(TarvoResources, TemplateHoldsEveryControlOnceInTemplateOrder) {
  const DialogTemplate& t = Main();
  EXPECT_EQ(t.caption, "Tarvo");
  EXPECT_EQ(t.cx, 655);
  EXPECT_EQ(t.cy, 243);
  EXPECT_EQ(t.pointSize, 8);
  // 12 top and frequency controls, 14 group boxes, 14 x 3 module controls,
  // 56 x 2 channel controls, the analogue panel (1 + 3 x 4 + 2), the
  // new-address row (2) and the four hidden extras.
  EXPECT_EQ(t.controls.size(), 12u + 14 + 42 + 112 + 15 + 2 + 4);
  // IDC_STATIC is left out because the group boxes share it; any other id may occur once.
  // insert().second is false for a repeat, and the id is printed.
  std::set<unsigned> ids;
  for (const ControlTemplate& c : t.controls)
    if (c.id != IDC_STATIC) {
      EXPECT_TRUE(ids.insert(c.id).second) << c.id;
    }

  // The series follow one another, each ascending.
  std::vector<unsigned> order;
  // The half-open range takes ids 1100 to 2199 in template order, leaving out the 1001 to 1013
  // controls and those from 3000 up.
  for (const ControlTemplate& c : t.controls)
    if (c.id >= 1100 && c.id < 2200) order.push_back(c.id);
  std::vector<unsigned> expected;
  // The expected order is not sorted by number: the 1300 series follows the 2100 series, and 1902
  // and 1903 come after 1933. That makes 28 + 112 + 14 + 15 = 169 ids, and sorting either list
  // would break the comparison.
  for (unsigned first : {1100u, 1200u})
    for (unsigned i = 0; i < 14; ++i) expected.push_back(first + i);
  for (unsigned first : {2000u, 2100u})
    for (unsigned k = 0; k < 56; ++k) expected.push_back(first + k);
  for (unsigned i = 0; i < 14; ++i) expected.push_back(1300 + i);
  for (unsigned id : {1901u, 1910u, 1911u, 1912u, 1913u, 1920u, 1921u, 1922u, 1923u, 1930u, 1931u,
                      1932u, 1933u, 1902u, 1903u})
    expected.push_back(id);
  EXPECT_EQ(order, expected);
  // The last four are the hidden extras.
  std::vector<unsigned> tail;
  // With fewer than four controls the unsigned subtraction wraps to a huge index, so the loop is
  // skipped and the comparison fails on an empty tail.
  for (size_t i = t.controls.size() - 4; i < t.controls.size(); ++i)
    tail.push_back(t.controls[i].id);
  EXPECT_EQ(tail, (std::vector<unsigned>{3001, 3002, 3003, 3004}));
}

TEST(TarvoResources, ControlRows) {
  using K = ControlKind;
  struct Row {
    unsigned id;
    K kind;
    const char* caption;
    DialogRect place;
    bool visible;
  };
  // Sums in the places show the grid: modules stand 46 units apart from x = 7, channel rows 14
  // apart from y = 84. Control 2055 is channel 55 = 13 * 4 + 3, so it sits in the last module,
  // fourth row, at x = 610, y = 126, with caption "#4".
  const Row rows[] = {
      {1001, K::Label, "IP-адрес", {14, 9, 30, 8}, true},
      {1002, K::Edit, "", {56, 7, 59, 13}, true},
      {1003, K::DropDownList, "", {121, 7, 115, 30}, true},
      {1004, K::PushButton, "Подключиться", {246, 7, 64, 14}, true},
      {1005, K::PushButton, "Отключиться", {316, 7, 64, 14}, true},
      {1006, K::ReadOnlyEdit, "", {388, 8, 257, 12}, true},
      {1007, K::Label, "Частота дискретизации", {480, 166, 84, 8}, true},
      {1008, K::DropDownList, "", {573, 164, 62, 30}, true},
      {1009, K::PushButton, "Применить", {541, 199, 50, 14}, true},
      {1010, K::PushButton, "Отменить", {597, 199, 50, 14}, true},
      {1011, K::PushButton, "Запустить", {541, 218, 50, 14}, true},
      {1012, K::PushButton, "Остановить", {597, 218, 50, 14}, true},
      {1100, K::ThreeStateBox, "", {12, 64, 22, 8}, false},
      {1113, K::ThreeStateBox, "", {7 + 46 * 13 + 5, 64, 22, 8}, false},
      {1200, K::IconPicture, "", {36, 64, 20, 20}, false},
      {2000, K::CheckBox, "#1", {12, 84, 22, 8}, false},
      {2055, K::CheckBox, "#4", {7 + 46 * 13 + 5, 84 + 42, 22, 8}, false},
      {2105, K::IconPicture, "", {7 + 46 + 29, 84 + 14, 20, 20}, false},
      {1300, K::PushLikeBox, "...", {12, 138, 33, 10}, false},
      {1901, K::GroupBox, "", {7, 156, 243, 76}, true},
      {1910, K::Label, "Канал 1", {29, 169, 28, 8}, true},
      {1913, K::Label, "Канал 4", {29, 169 + 48, 28, 8}, true},
      {1922, K::CheckBox, "ICP", {68, 168 + 32, 24, 10}, false},
      {1931, K::CheckBox, "КУ 30", {98, 168 + 16, 33, 10}, false},
      {1902, K::Label, "Тест", {150, 169, 16, 8}, true},
      {1903, K::DropDownList, "", {178, 167, 58, 30}, true},
      {1013, K::Label, "Новый IP-адрес", {303, 204, 56, 8}, true},
      {3000, K::Edit, "", {372, 201, 62, 14}, true},
      {3001, K::Edit, "", {372, 182, 40, 14}, true},
      {3002, K::Label, "Подстройка", {303, 185, 42, 8}, true},
      {3003, K::Edit, "", {372, 163, 40, 14}, true},
      {3004, K::Label, "Серийный номер", {303, 165, 59, 8}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const ControlTemplate* c = Main().Find(row.id);
    // Stops the whole test at the first id not found, since c is dereferenced below; later rows
    // then go unchecked.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, row.kind);
    EXPECT_EQ(c->caption, row.caption);
    EXPECT_EQ(c->place, row.place);
    EXPECT_EQ(c->visible, row.visible);
    if (row.kind == K::IconPicture) {
      EXPECT_EQ(c->icon, IDI_LAMP_ON);
    }
  }
}

TEST(TarvoResources, GroupBoxesAreLetteredAndNumbered) {
  std::vector<const ControlTemplate*> boxes;
  // The IDC_STATIC condition keeps out group box 1901, which belongs to the analogue panel. The
  // vector holds pointers into the template, not copies.
  for (const ControlTemplate& c : Main().controls)
    if (c.kind == ControlKind::GroupBox && c.id == IDC_STATIC) boxes.push_back(&c);
  // Must stop the test on a mismatch, as the lines below index up to 13.
  ASSERT_EQ(boxes.size(), 14u);
  EXPECT_EQ(boxes[0]->caption, "A (01)");
  EXPECT_EQ(boxes[9]->caption, "J (10)");
  EXPECT_EQ(boxes[13]->caption, "N (14)");
  // The last box starts at 7 + 46 * 13 = 605 and ends at 647, inside the dialog's width of 655.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(boxes[i]->place, (DialogRect{7 + 46 * i, 54, 42, 96}));
}

TEST(TarvoResources, StringTable) {
  const std::pair<unsigned, const char*> rows[] = {
      {102, "Ожидание устройства..."},        {103, "Устройство занято"},
      {104, "Не удалось открыть устройство"}, {105, "Подключен"},
      {106, "Устройство отключено"},          {107, "Не удалось загрузить настройки"},
      {108, "Некорретный формат настроек"},   {109, "Некорректный тип устройства"},
      {110, "Некорректный заводской номер"},
  };
  for (auto [id, text] : rows) {
    const std::string* s = TarvoResources().FindString(id);
    ASSERT_NE(s, nullptr) << id;
    EXPECT_EQ(*s, text);
  }
  // The lookups above find missing or changed strings; the count finds extra ones, so a new string
  // needs a row here.
  EXPECT_EQ(TarvoResources().strings.size(), std::size(rows));
}

TEST(TarvoResources, IconsAreRoundLampsAndTheApplicationIcon) {
  const IconResource* app = TarvoResources().FindIcon(IDR_MAINFRAME);
  ASSERT_NE(app, nullptr);
  std::vector<int> sizes;
  for (const IconImage& i : app->images) sizes.push_back(i.size);
  EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 256}));
  // An exact size is returned as is, a size between two gives the larger (20 gives 32), and one
  // beyond the largest gives the largest (512 gives 256).
  EXPECT_EQ(app->Image(32)->size, 32);
  EXPECT_EQ(app->Image(20)->size, 32);
  EXPECT_EQ(app->Image(512)->size, 256);

  // Points at the four bytes of a pixel, red, green, blue, alpha, with rows stored one after
  // another: (8, 8) in a 16-pixel image starts at byte 544. It checks no bounds, so the size
  // assertions below must come before its first use.
  auto pixel = [](const IconImage& i, int x, int y) { return &i.rgba[(y * i.size + x) * 4]; };
  struct Lamp {
    unsigned id;
    int strongest;  // channel that dominates at the centre: 0 red, 1 green, 2 blue, -1 grey
  };
  for (Lamp lamp : {Lamp{IDI_LAMP_OFF, -1}, Lamp{IDI_LAMP_ON, 1}, Lamp{IDI_LAMP_ICP, 2}}) {
    SCOPED_TRACE(lamp.id);
    const IconResource* r = TarvoResources().FindIcon(lamp.id);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->images.size(), 1u);
    const IconImage& i = r->images[0];
    ASSERT_EQ(i.size, 16);
    ASSERT_EQ(i.rgba.size(), 16u * 16 * 4);
    EXPECT_EQ(pixel(i, 0, 0)[3], 0);  // corners transparent: round
    EXPECT_EQ(pixel(i, 15, 15)[3], 0);
    const uint8_t* centre = pixel(i, 8, 8);
    EXPECT_EQ(centre[3], 255);
    if (lamp.strongest < 0) {
      // Grey means three equal channels, so two equalities are enough.
      EXPECT_EQ(centre[0], centre[1]);
      EXPECT_EQ(centre[1], centre[2]);
    } else {
      for (int c = 0; c < 3; ++c)
        if (c != lamp.strongest) {
          // The sum is computed as int and does not wrap at 255. Even a full 255 in the strongest
          // channel needs the others at 194 or less.
          EXPECT_GT(centre[lamp.strongest], centre[c] + 60);
        }
    }
  }
}

}  // namespace
