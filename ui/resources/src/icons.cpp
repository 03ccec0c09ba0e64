// The icons, drawn here rather than stored: round lamps of 16 x 16 pixels and
// the application icon (a waveform on a rounded square) at 16, 32, 48 and
// 256 pixels. Each pixel averages 4 x 4 samples, so edges are smooth.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "parts.h"
#include "resources/resource.h"

namespace {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;  // straight colour 0..1, coverage 0..1
};

constexpr int kSamples = 4;

// shade(u, v) gives the colour at a point in 0..1 coordinates of the image.
IconImage Render(int size, const std::function<Rgba(double, double)>& shade) {
  IconImage image;
  image.size = size;
  image.rgba.resize(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          const Rgba c =
              shade((x + (sx + 0.5) / kSamples) / size, (y + (sy + 0.5) / kSamples) / size);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      uint8_t* px = &image.rgba[(static_cast<size_t>(y) * size + x) * 4];
      const auto byte = [](double v) {
        return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      };
      px[0] = a > 0 ? byte(r / a) : 0;
      px[1] = a > 0 ? byte(g / a) : 0;
      px[2] = a > 0 ? byte(b / a) : 0;
      px[3] = byte(a / (kSamples * kSamples));
    }
  return image;
}

// A lit sphere of colour base with a dark rim, filling the image.
IconImage Lamp(Rgba base) {
  return Render(kLampIconSize, [base](double u, double v) -> Rgba {
    const double d = std::hypot(u - 0.5, v - 0.5);
    if (d > 0.45) return {};
    const double light = std::clamp(1.0 - std::hypot(u - 0.36, v - 0.33) / 0.55, 0.0, 1.0);
    const double gleam = std::pow(light, 4) * 0.7;
    const double body = d > 0.39 ? 0.55 : 0.6 + 0.4 * light;
    return {base.r * body + gleam, base.g * body + gleam, base.b * body + gleam, 1};
  });
}

// The application icon: a white sine wave on a blue rounded square.
IconImage AppIcon(int size) {
  return Render(size, [size](double u, double v) -> Rgba {
    const double inset = 0.04, radius = 0.18;
    const double qx = std::max(std::abs(u - 0.5) - (0.5 - inset - radius), 0.0);
    const double qy = std::max(std::abs(v - 0.5) - (0.5 - inset - radius), 0.0);
    if (std::hypot(qx, qy) > radius) return {};
    const double pi = 3.14159265358979;
    const double wave = 0.5 - 0.25 * std::sin((u - 0.12) / 0.76 * 2 * pi);
    const double slope = 0.25 * 2 * pi / 0.76 * std::cos((u - 0.12) / 0.76 * 2 * pi);
    const double distance = std::abs(v - wave) / std::sqrt(1 + slope * slope);
    const double half = std::max(0.045, 1.2 / size);
    if (u > 0.12 && u < 0.88 && distance < half) return {1, 1, 1, 1};
    const double shade = 0.75 + 0.25 * (1 - v);
    return {0.10 * shade, 0.35 * shade, 0.75 * shade, 1};
  });
}

}  // namespace

std::vector<IconResource> MakeIcons() {
  IconResource app{IDR_MAINFRAME, {}};
  for (int size : {16, 32, 48, 256}) app.images.push_back(AppIcon(size));
  return {
      std::move(app),
      {IDI_LAMP_OFF, {Lamp({0.62, 0.62, 0.62, 1})}},
      {IDI_LAMP_ON, {Lamp({0.15, 0.78, 0.22, 1})}},
      {IDI_LAMP_ICP, {Lamp({0.15, 0.42, 0.92, 1})}},
  };
}
