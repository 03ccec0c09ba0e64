/*
 * Turns the RGBA pixels of icon resources into wx bitmaps and keeps them by identifier and size;
 * window icon bundles are assembled from the same cached bitmaps.
 */
#include "wx_icons.h"

#include <wx/icon.h>
#include <wx/image.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

wxImage ToImage(const IconImage& image) {
  const int n = image.size * image.size;
  // wxImage takes ownership of malloc'ed buffers.
  auto* rgb = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n) * 3));
  auto* alpha = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  for (int i = 0; i < n; ++i) {
    // Splits four-byte pixels into two planes: pixel 2 takes its colour from bytes 8 to 10 and its
    // alpha from byte 11.
    std::memcpy(rgb + 3 * i, &image.rgba[4 * static_cast<size_t>(i)], 3);
    alpha[i] = image.rgba[4 * static_cast<size_t>(i) + 3];
  }
  return wxImage(image.size, image.size, rgb, alpha);
}

}  // namespace

const wxBitmap& IconCache::Bitmap(IconHandle icon, int size) {
  if (icon.size > 0) size = icon.size;
  // The entry is made before the lookup, so a missing icon is remembered as an empty bitmap. Map
  // nodes do not move, so returned references survive later insertions.
  auto [it, fresh] = bitmaps.try_emplace({icon.id, size});
  if (!fresh) return it->second;
  const IconResource* resource = resources.FindIcon(icon.id);
  const IconImage* image = resource ? resource->Image(size) : nullptr;
  if (image) {
    wxImage picture = ToImage(*image);
    if (image->size != size) picture.Rescale(size, size, wxIMAGE_QUALITY_HIGH);
    it->second = wxBitmap(picture);
  }
  return it->second;
}

wxIconBundle IconCache::Bundle(unsigned id) {
  wxIconBundle bundle;
  if (const IconResource* resource = resources.FindIcon(id))
    for (const IconImage& image : resource->images) {
      wxIcon icon;
      icon.CopyFromBitmap(Bitmap({id, image.size}, image.size));
      bundle.AddIcon(icon);
    }
  return bundle;
}
