// wx bitmaps of a resource module's icons, made once per icon and size.
#pragma once

#include <wx/bitmap.h>
#include <wx/iconbndl.h>

#include <map>
#include <utility>

#include "framework/resource_module.h"

class IconCache {
 public:
  explicit IconCache(const ResourceModule& resources) : resources(resources) {}

  // Icon at size pixels (the image of that size or scaled from the nearest);
  // an empty bitmap when the module has no such icon.
  const wxBitmap& Bitmap(IconHandle icon, int size);
  // Every image of icon id, for a window's title bar and task bar.
  wxIconBundle Bundle(unsigned id);

 private:
  const ResourceModule& resources;
  std::map<std::pair<unsigned, int>, wxBitmap> bitmaps;
};
