// What a program's resources are: dialog templates (tables of controls placed
// in dialog units), the string table and icons. Backend-neutral data; a
// backend turns a template into a real window.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Identifier of controls that code never addresses (group boxes, most labels).
inline constexpr unsigned IDC_STATIC = 0xFFFF;

// The kinds of control a template may hold.
enum class ControlKind {
  Label,         // static text
  Edit,          // single-line edit box
  ReadOnlyEdit,  // edit box the operator cannot change
  DropDownList,  // combo without free text, items unsorted
  PushButton,
  CheckBox,       // automatic two-state check box
  ThreeStateBox,  // automatic three-state check box: 0 -> 1 -> 2 -> 0 on click
  PushLikeBox,    // automatic two-state check box drawn as a toggle push button
  GroupBox,
  IconPicture,  // shows an icon at its real size, origin at the template place
};

// A place in dialog units: x, y, width, height. A dialog unit is a quarter of
// the dialog font's average character width horizontally and an eighth of its
// character height vertically.
struct DialogRect {
  int x = 0;
  int y = 0;
  int cx = 0;
  int cy = 0;
  bool operator==(const DialogRect&) const = default;
};

struct ControlTemplate {
  unsigned id = IDC_STATIC;
  ControlKind kind = ControlKind::Label;
  std::string caption;  // UTF-8; empty for none
  DialogRect place;
  bool visible = true;  // initial visibility
  unsigned icon = 0;    // icon resource shown by an IconPicture
};

struct DialogTemplate {
  unsigned id = 0;
  std::string caption;  // window title, UTF-8
  int cx = 0;           // client size in dialog units
  int cy = 0;
  int pointSize = 8;  // dialog font size
  // In template order, which is also the tab order.
  std::vector<ControlTemplate> controls;

  const ControlTemplate* Find(unsigned controlId) const;
};

// One square image of an icon: size x size pixels, RGBA, 8 bits per channel,
// not premultiplied, rows top to bottom.
struct IconImage {
  int size = 0;
  std::vector<uint8_t> rgba;
};

struct IconResource {
  unsigned id = 0;
  std::vector<IconImage> images;  // ascending size

  // The image of exactly this size, else the smallest larger one, else the
  // largest; null when there are no images.
  const IconImage* Image(int size) const;
};

struct ResourceModule {
  std::vector<DialogTemplate> dialogs;
  std::map<unsigned, std::string> strings;  // UTF-8
  std::vector<IconResource> icons;

  const DialogTemplate* FindDialog(unsigned id) const;
  const std::string* FindString(unsigned id) const;
  const IconResource* FindIcon(unsigned id) const;
};

// A loaded icon: which resource, at which size in pixels. Cheap to copy; a
// default-constructed handle is no icon.
struct IconHandle {
  unsigned id = 0;
  int size = 0;
  explicit operator bool() const { return id != 0; }
  bool operator==(const IconHandle&) const = default;
};
using HICON = IconHandle;

// Size the system uses for large (window and task-bar) icons.
inline constexpr int kLargeIconSize = 32;
