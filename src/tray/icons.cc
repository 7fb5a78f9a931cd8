// The four tray images, drawn at start rather than shipped as files: a rounded square with a
// route from a ring at the lower left to a dot at the upper right.
#include <algorithm>
#include <array>
#include <cmath>

#include "tray/tray.h"

namespace tavilon {

namespace {

struct Rgb {
  float r, g, b;
};

constexpr Rgb kSlate{0x2B, 0x30, 0x38};
constexpr Rgb kGrey{0x9A, 0xA3, 0xAE};
constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};
constexpr Rgb kAmber{0xF0, 0xA5, 0x3A};
constexpr Rgb kRed{0xE5, 0x48, 0x4D};
constexpr Rgb kGreenTop{0x34, 0xD9, 0x93};
constexpr Rgb kGreenBottom{0x11, 0xA7, 0x6A};

struct Pt {
  float x, y;
};

// The route: up from the ring, a rounded bend, then right to the dot.
constexpr std::array<Pt, 7> kRoute = {
    {{9, 19.5f}, {9, 14}, {9.6f, 11.6f}, {11.2f, 10.2f}, {13.5f, 9.5f}, {16, 9.5f}, {21, 9.5f}}};
constexpr Pt kRing{9, 23};
constexpr Pt kDot{23, 9.5f};

// How much of a pixel an edge at `distance` on the icon's grid covers, where a pixel is `grid`
// of the grid's units wide: edges stay one pixel soft at every size.
float coverage(float distance, float grid) {
  return std::clamp(0.5f - distance / grid, 0.0f, 1.0f);
}

float segment_distance(Pt p, Pt a, Pt b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.f, 1.f);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

float rounded_square_distance(Pt p, float size, float radius) {
  const float half = size / 2;
  const float qx = std::fabs(p.x - half) - (half - radius);
  const float qy = std::fabs(p.y - half) - (half - radius);
  return std::hypot(std::max(qx, 0.f), std::max(qy, 0.f)) + std::min(std::max(qx, qy), 0.f) -
         radius;
}

// How much of the pixel the route, its ring and its dot cover.
float route_coverage(Pt p, float grid) {
  float d = 1e9f;
  for (size_t i = 0; i + 1 < kRoute.size(); ++i) {
    d = std::min(d, segment_distance(p, kRoute[i], kRoute[i + 1]));
  }
  const float line = coverage(d - 1.2f, grid);
  const float ring =
      coverage(std::fabs(std::hypot(p.x - kRing.x, p.y - kRing.y) - 2.8f) - 1.0f, grid);
  const float dot = coverage(std::hypot(p.x - kDot.x, p.y - kDot.y) - 2.8f, grid);
  return std::max({line, ring, dot});
}

Rgb mix(Rgb a, Rgb b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Exclamation mark inside the badge centred at (cx, cy).
float exclamation_coverage(Pt p, float cx, float cy, float grid) {
  const float bar = coverage(segment_distance(p, {cx, cy - 3.6f}, {cx, cy + 0.6f}) - 1.0f, grid);
  const float point = coverage(std::hypot(p.x - cx, p.y - (cy + 3.4f)) - 1.1f, grid);
  return std::max(bar, point);
}

}  // namespace

std::vector<uint8_t> tray_icon_rgba(TrayLook look, int size) {
  const int n = std::max(size, 1);
  std::vector<uint8_t> out(static_cast<size_t>(n) * n * 4, 0);
  const Rgb route = look == TrayLook::kOn ? kWhite : look == TrayLook::kBusy ? kAmber : kGrey;
  // The shapes are laid out on the icon's own 32 x 32 grid, which a pixel of another size
  // samples at its centre.
  const float grid = static_cast<float>(kTrayIconSize) / n;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const Pt p{(x + 0.5f) * grid, (y + 0.5f) * grid};
      const float shape = coverage(rounded_square_distance(p, kTrayIconSize, 7), grid);
      Rgb c = look == TrayLook::kOn ? mix(kGreenTop, kGreenBottom, p.y / kTrayIconSize) : kSlate;
      c = mix(c, route, route_coverage(p, grid));
      float alpha = shape;
      if (look == TrayLook::kAttention) {
        const float badge = coverage(std::hypot(p.x - 24, p.y - 24) - 7.5f, grid);
        c = mix(c, mix(kRed, kWhite, exclamation_coverage(p, 24, 24, grid)), badge);
        alpha = std::max(alpha, badge);
      }
      uint8_t* px = &out[(static_cast<size_t>(y) * n + x) * 4];
      px[0] = static_cast<uint8_t>(std::lround(c.r));
      px[1] = static_cast<uint8_t>(std::lround(c.g));
      px[2] = static_cast<uint8_t>(std::lround(c.b));
      px[3] = static_cast<uint8_t>(std::lround(alpha * 255));
    }
  }
  return out;
}

}  // namespace tavilon
