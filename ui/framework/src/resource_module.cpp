#include "framework/resource_module.h"

#include <algorithm>
#include <utility>

const ControlTemplate* DialogTemplate::Find(unsigned controlId) const {
  // Several controls may share IDC_STATIC, so it cannot single one out.
  if (controlId == IDC_STATIC) return nullptr;
  auto it = std::find_if(controls.begin(), controls.end(),
                         [&](const ControlTemplate& c) { return c.id == controlId; });
  return it == controls.end() ? nullptr : &*it;
}

const IconImage* IconResource::Image(int size) const {
  if (images.empty()) return nullptr;
  // Relies on images being in ascending size order: with 16, 32, 48 and 256, asking for 20 gives
  // 32, and asking for 300 falls through to 256.
  for (const IconImage& image : images)
    if (image.size >= size) return &image;
  return &images.back();
}

const DialogTemplate* ResourceModule::FindDialog(unsigned id) const {
  auto it = std::find_if(dialogs.begin(), dialogs.end(),
                         [&](const DialogTemplate& d) { return d.id == id; });
  return it == dialogs.end() ? nullptr : &*it;
}

const std::string* ResourceModule::FindString(unsigned id) const {
  auto it = strings.find(id);
  return it == strings.end() ? nullptr : &it->second;
}

const IconResource* ResourceModule::FindIcon(unsigned id) const {
  auto it =
      std::find_if(icons.begin(), icons.end(), [&](const IconResource& i) { return i.id == id; });
  return it == icons.end() ? nullptr : &*it;
}
