// tarvo-render-icon OUTDIR: writes the window's application icon, as the
// resources draw it, to OUTDIR/SIZExSIZE/apps/tarvo.png for each size it has
// (the hicolor theme's layout). Runs at build time.
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "resources/resource.h"

namespace {

bool WritePng(const std::filesystem::path& path, const IconImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.size);
  png.height = static_cast<png_uint_32>(image.size);
  png.format = PNG_FORMAT_RGBA;
  const bool ok = png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), image.size * 4,
                                          nullptr) != 0;
  if (!ok) std::fprintf(stderr, "tarvo-render-icon: %s: %s\n", path.c_str(), png.message);
  png_image_free(&png);
  return ok;
}

}  // namespace

// Returns 2 for wrong usage and 1 for any failure. It stops at the first size that fails and
// leaves those already written in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvo-render-icon OUTDIR\n");
    return 2;
  }
  const IconResource* icon = TarvoResources().FindIcon(IDR_MAINFRAME);
  if (!icon || icon->images.empty()) {
    std::fprintf(stderr, "tarvo-render-icon: the resources have no application icon\n");
    return 1;
  }
  for (const IconImage& image : icon->images) {
    const std::string size = std::to_string(image.size);
    const std::filesystem::path dir = std::filesystem::path(argv[1]) / (size + "x" + size) / "apps";
    std::error_code error;
    // Directories that already exist are no error, so a build can run this again over its earlier
    // output.
    std::filesystem::create_directories(dir, error);
    if (error) {
      std::fprintf(stderr, "tarvo-render-icon: %s: %s\n", dir.c_str(), error.message().c_str());
      return 1;
    }
    if (!WritePng(dir / "tarvo.png", image)) return 1;
  }
  return 0;
}
