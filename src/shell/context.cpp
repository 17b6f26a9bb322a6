/*
 * Puts together the application's fixed description, with the version parsed from a build constant
 * and the icon drawn by arithmetic, so that no image file is needed. build_app_context hands on
 * the error of parse_semver and otherwise fills the context. product_icon tests sample points
 * against the shapes, stacks the colours with blend and averages them into bytes. The shapes are
 * given in pixels, with y growing downwards.
 */
#include "shell/context.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/shell.hpp"
#include "core/version.hpp"

namespace orvanta::shell {

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint32_t* parts[3] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos) return err_text(fmt::format("malformed version `{}`", text));
    std::string_view digits = rest.substr(0, end);
    // Nine digits at most keep the value at 999999999 or below, so the sum below cannot overflow
    // 32 bits. "0" passes, "01" does not.
    if (digits.empty() || digits.size() > 9 || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return err_text(fmt::format("malformed version `{}`", text));
    }
    std::uint32_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    *parts[i] = n;
    rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
  }
  return v;
}

Result<AppContext> build_app_context() {
  AppContext c;
  c.product_name = "Orvanta";
  auto v = parse_semver(core::CLIENT_VERSION);
  if (!v.ok()) return make_err(std::move(v).error());
  c.version = v.value();
  c.identifier = std::string(core::APP_IDENTIFIER);
  c.description = "orvanta Supply Client";
  c.authors = "orvanta";
  c.window.label = std::string(kMainLabel);
  c.window.title = "Orvanta orvanta";
  c.window.width = 1100;
  c.window.height = 720;
  c.window.min_width = 960;
  c.window.min_height = 600;
  c.deep_link_schemes = {std::string(kDeepLinkScheme)};
  c.icon = product_icon();
  return c;
}

namespace {

// Components run from 0 to 1. The shapes' colours are straight; an accumulator holds its colour
// already multiplied by its alpha.
struct Rgba {
  double r, g, b, a;
};

// Source-over of a colour with coverage onto a premultiplied accumulator.
void blend(Rgba& dst, const Rgba& src, double coverage) {
  // The faint line over the background gives red 0.78 * 0.35 + 0.043 * 0.65, about 0.301, and
  // alpha stays 1.
  double a = src.a * coverage;
  dst.r = src.r * a + dst.r * (1 - a);
  dst.g = src.g * a + dst.g * (1 - a);
  dst.b = src.b * a + dst.b * (1 - a);
  dst.a = a + dst.a * (1 - a);
}

// Measures from the nearest point of the inner square that the corner centres span. With size 32
// and radius 7, (0.125, 0.125) is measured from (7, 7), about 9.7 away and so outside; (16, 0.125)
// is measured from (16, 7), 6.875 away and inside.
bool in_rounded_square(double x, double y, double size, double radius) {
  double cx = std::clamp(x, radius, size - radius);
  double cy = std::clamp(y, radius, size - radius);
  double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  double vx = bx - ax, vy = by - ay;
  // t is the place of the nearest point along the segment, held to its ends. The ends must differ,
  // or this divides zero by zero.
  double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

IconPixels product_icon() {
  constexpr int kSamples = 4;  // 4 x 4 samples per pixel
  constexpr double kSize = kIconSize;
  const Rgba background{0.043, 0.102, 0.235, 1.0};  // deep blue
  const Rgba line{0.78, 0.84, 0.95, 0.35};          // faint
  struct Node {
    double x, y, r;
    Rgba c;
  };
  const Node nodes[3] = {
      {16.0, 9.5, 4.2, {0.231, 0.510, 0.965, 1.0}},   // blue, top
      {9.0, 22.5, 4.2, {0.133, 0.773, 0.369, 1.0}},   // green, bottom left
      {23.0, 22.5, 4.2, {0.961, 0.620, 0.043, 1.0}},  // amber, bottom right
  };
  IconPixels out{};
  for (int py = 0; py < kIconSize; ++py) {
    for (int px = 0; px < kIconSize; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples lie at the centres of a 4 x 4 grid: 0.125, 0.375, 0.625 and 0.875 into the
          // pixel.
          double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
          Rgba acc{0, 0, 0, 0};
          if (in_rounded_square(x, y, kSize, 7.0)) {
            blend(acc, background, 1.0);
            // The remainder closes the triangle, joining node 2 to node 0. Lines come before the
            // discs, whose opaque colour covers the places where two lines overlap.
            for (int i = 0; i < 3; ++i) {
              const Node& p = nodes[i];
              const Node& q = nodes[(i + 1) % 3];
              if (segment_distance(x, y, p.x, p.y, q.x, q.y) <= 0.8) blend(acc, line, 1.0);
            }
            for (const Node& n : nodes) {
              double dx = x - n.x, dy = y - n.y;
              if (dx * dx + dy * dy <= n.r * n.r) blend(acc, n.c, 1.0);
            }
          }
          r += acc.r;
          g += acc.g;
          b += acc.b;
          a += acc.a;
        }
      }
      constexpr double n = kSamples * kSamples;
      a /= n;
      std::uint8_t* o = &out[static_cast<std::size_t>((py * kIconSize + px) * 4)];
      // The sums are premultiplied and the icon's bytes are not, so the mean is divided by the
      // mean alpha, which must be computed first. With 4 of 16 samples on the background, blue is
      // 0.94 / 16 / 0.25 = 0.235, byte 60, and alpha is byte 64. A pixel with no coverage gives 0
      // instead of a division by zero.
      auto unpremul = [&](double v) {
        return a > 0 ? static_cast<std::uint8_t>(std::lround(std::clamp(v / n / a, 0.0, 1.0) * 255)) : 0;
      };
      o[0] = unpremul(r);
      o[1] = unpremul(g);
      o[2] = unpremul(b);
      o[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return out;
}

}  // namespace orvanta::shell
