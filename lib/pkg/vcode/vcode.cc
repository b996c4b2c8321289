/*
 * Generates slide captchas: a picture with a darkened hole and a matching tile cut from the same
 * spot. Pictures and masks are either drawn by MakeBackground and MakeShape or loaded from folders
 * by NewSlideCaptcha, which brings them to the layout that question generation expects.
 * GenerateIdQuestionAnswer then picks one of each, scales the mask, places the target and the
 * start, blends both images in one pass and returns them as data URLs with the block. It changes
 * only its own copies, and its random numbers come from a generator kept per thread.
 */
#include "lib/pkg/vcode/vcode.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/jsonx.h"

namespace vcode {
namespace {

constexpr int kShapeBase = 128;  // built-in masks are drawn at this size and scaled
constexpr int kBuiltInBackgrounds = 6, kBuiltInShapes = 4;

std::mt19937& Rng() {
  // On the heap: every thread zeroes its whole TLS block on its stack when it starts, and
  // only the threads that draw captchas need the 5 KB state.
  thread_local std::unique_ptr<std::mt19937> rng;
  if (!rng) rng = std::make_unique<std::mt19937>(std::random_device{}());
  return *rng;
}

// Both ends are included, so callers picking an index pass the count minus one.
int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Rng()); }

// Clamping comes first because converting an out-of-range double to an 8-bit integer is undefined.
// The fraction is cut off, not rounded.
std::uint8_t Clamp(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Built-in pictures: soft two-colour gradients with scattered translucent discs and grain.
Image MakeBackground(unsigned seed) {
  static const std::uint8_t kPalette[][6] = {
      {32, 94, 160, 126, 200, 160}, {180, 90, 60, 250, 210, 120}, {60, 130, 80, 190, 220, 140},
      {90, 60, 140, 220, 160, 200}, {40, 40, 70, 110, 160, 210},  {150, 120, 90, 230, 220, 190},
  };
  const auto& p = kPalette[seed % 6];
  // The generator depends on the seed alone, not on Rng(), so one seed gives the same picture each
  // time within a build.
  std::mt19937 rng(seed * 7919u + 17u);
  Image img{kWidth, kHeight, 3, std::vector<std::uint8_t>(kWidth * kHeight * 3)};
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Runs from 0 in the top left corner to just under 1 in the bottom right. The 0.7 weight on
      // y tilts the colour bands.
      double t = (x + y * 0.7) / (kWidth + kHeight * 0.7);
      auto* px = img.at(x, y);
      for (int c = 0; c < 3; ++c) px[c] = Clamp(p[c] * (1 - t) + p[3 + c] * t);
    }
  }
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 30; ++i) {
    double cx = u(rng) * kWidth, cy = u(rng) * kHeight, r = 8 + u(rng) * 40, a = 0.15 + u(rng) * 0.35;
    std::uint8_t col[3] = {Clamp(u(rng) * 255), Clamp(u(rng) * 255), Clamp(u(rng) * 255)};
    // The box around the disc is cut to the picture, since a centre near the border would
    // otherwise lead to writes outside the buffer.
    for (int y = std::max(0, int(cy - r)); y < std::min(kHeight, int(cy + r) + 1); ++y) {
      for (int x = std::max(0, int(cx - r)); x < std::min(kWidth, int(cx + r) + 1); ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
        auto* px = img.at(x, y);
        for (int c = 0; c < 3; ++c) px[c] = Clamp(px[c] * (1 - a) + col[c] * a);
      }
    }
  }
  std::uniform_int_distribution<int> grain(-12, 12);
  for (auto& v : img.pix) v = Clamp(v + grain(rng));
  return img;
}

// Built-in piece shapes: a square body with round tabs or notches, antialiased.
Image MakeShape(int kind) {
  Image m{kShapeBase, kShapeBase, 1, std::vector<std::uint8_t>(kShapeBase * kShapeBase)};
  // With s = 128 the body spans 23.04 to 104.96 and a disc has radius 16.64. A tab centred on the
  // body's edge therefore reaches out to 6.4 and stays inside the mask.
  const double s = kShapeBase, in = s * 0.18, r = s * 0.13;
  struct Disc {
    double x, y;
    bool add;
  };
  std::vector<Disc> discs;
  switch (kind % 4) {
    case 0: discs = {{s / 2, in, true}, {s - in, s / 2, true}}; break;
    case 1: discs = {{in, s / 2, true}, {s / 2, s - in, true}}; break;
    case 2: discs = {{s / 2, in, true}, {in, s / 2, false}}; break;
    default: discs = {{s - in, s / 2, true}, {s / 2, s - in, false}}; break;
  }
  for (int y = 0; y < kShapeBase; ++y) {
    for (int x = 0; x < kShapeBase; ++x) {
      int hits = 0;
      // Sixteen sample points per pixel smooth the outline: 16 hits give 255, 8 give 127 and none
      // gives 0.
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
          bool inside = px >= in && px <= s - in && py >= in && py <= s - in;
          for (const auto& d : discs) {
            bool in_disc = (px - d.x) * (px - d.x) + (py - d.y) * (py - d.y) <= r * r;
            // A later disc overrides the body and earlier discs: add makes a tab, its absence cuts
            // a notch.
            if (in_disc) inside = d.add;
          }
          hits += inside;
        }
      }
      m.pix[y * kShapeBase + x] = static_cast<std::uint8_t>(hits * 255 / 16);
    }
  }
  return m;
}

// A gray mask from a loaded RGBA image: its alpha when it has any transparency, else its
// brightness.
Image MaskOf(const Image& rgba) {
  Image m{rgba.width, rgba.height, 1, std::vector<std::uint8_t>(static_cast<std::size_t>(rgba.width) * rgba.height)};
  bool transparent = false;
  // A single pixel with alpha below 255 switches the whole mask to alpha; a fully opaque picture
  // is read by brightness, white being the piece.
  for (std::size_t i = 0; i < m.pix.size(); ++i) transparent |= rgba.pix[i * 4 + 3] < 255;
  for (std::size_t i = 0; i < m.pix.size(); ++i) {
    const auto* p = &rgba.pix[i * 4];
    m.pix[i] = transparent ? p[3] : Clamp(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]);
  }
  return m;
}

// Bilinear sample of a gray or RGB image at (x, y) in its own pixels.
double Sample(const Image& img, double x, double y, int c) {
  // Scale asks for positions slightly outside the picture at its borders; clamping repeats the
  // edge pixel there. The min on x1 and y1 keeps the second neighbour inside too.
  x = std::clamp(x, 0.0, img.width - 1.0);
  y = std::clamp(y, 0.0, img.height - 1.0);
  int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  int x1 = std::min(x0 + 1, img.width - 1), y1 = std::min(y0 + 1, img.height - 1);
  double fx = x - x0, fy = y - y0;
  double a = img.at(x0, y0)[c] * (1 - fx) + img.at(x1, y0)[c] * fx;
  double b = img.at(x0, y1)[c] * (1 - fx) + img.at(x1, y1)[c] * fx;
  return a * (1 - fy) + b * fy;
}

Image Scale(const Image& src, int w, int h) {
  Image out{w, h, src.channels, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * src.channels)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Maps pixel centre to pixel centre. Going from 128 to 64 wide, x = 0 gives 0.5 * 128 / 64 -
      // 0.5 = 0.5, an even mix of source pixels 0 and 1. Without the half-pixel terms the result
      // would shift.
      double sx = (x + 0.5) * src.width / w - 0.5, sy = (y + 0.5) * src.height / h - 0.5;
      for (int c = 0; c < src.channels; ++c) out.at(x, y)[c] = Clamp(Sample(src, sx, sy, c));
    }
  }
  return out;
}

std::expected<std::vector<Image>, std::string> LoadFolder(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".png") files.push_back(e.path().string());
  }
  if (ec) return std::unexpected("open " + dir + ": " + ec.message());
  // Directory order is unspecified; sorting makes the list, and which bad file is reported first,
  // repeatable.
  std::sort(files.begin(), files.end());
  if (files.empty()) return std::unexpected("no PNG images in " + dir);
  std::vector<Image> out;
  for (const auto& f : files) {
    auto img = DecodePNGFile(f);
    // One undecodable file fails the whole folder instead of being skipped.
    if (!img) return std::unexpected(img.error());
    out.push_back(std::move(*img));
  }
  return out;
}

std::string DataURL(std::string_view mime, const std::string& bytes) {
  return "data:" + std::string(mime) + ";base64," + jsonx::Base64Encode(bytes, false, true);
}

}  // namespace

// Backgrounds must be RGB and at least kWidth by kHeight, because question generation indexes them
// without checking. Shapes must be masks with the coverage in channel 0 but may have any size, as
// they are scaled for each question.
SlideCaptcha::SlideCaptcha(std::vector<Image> backgrounds, std::vector<Image> shapes)
    : backgrounds_(std::move(backgrounds)), shapes_(std::move(shapes)) {}

std::shared_ptr<SlideCaptcha> SlideCaptcha::BuiltIn() {
  auto c = std::make_shared<SlideCaptcha>(std::vector<Image>{}, std::vector<Image>{});
  // The lists stay empty; these flags make each question draw its picture and mask afresh, so
  // nothing is held in memory between questions.
  c->builtInBackgrounds_ = c->builtInShapes_ = true;
  return c;
}

std::expected<Question, std::string> SlideCaptcha::GenerateIdQuestionAnswer() const {
  if ((backgrounds_.empty() && !builtInBackgrounds_) || (shapes_.empty() && !builtInShapes_))
    return std::unexpected("captcha: no pictures or shapes");
  // A copy even when the picture comes from the list, because the hole is painted into it below.
  Image master = builtInBackgrounds_ ? MakeBackground(static_cast<unsigned>(Rand(0, kBuiltInBackgrounds - 1)))
                                     : backgrounds_[Rand(0, static_cast<int>(backgrounds_.size()) - 1)];
  int side = Rand(60, 70);
  Image mask = Scale(builtInShapes_ ? MakeShape(Rand(0, kBuiltInShapes - 1))
                                    : shapes_[Rand(0, static_cast<int>(shapes_.size()) - 1)],
                     side, side);

  Block b;
  b.Width = b.Height = side;
  b.Angle = 0;
  b.X = Rand(side + 10, kWidth - side - 5);  // room to slide in from the left
  b.Y = Rand(5, kHeight - side - 5);
  // The start may lie on any side of the target, at least a piece away.
  do {
    // The loop can end for any target: b.X is at least side + 10, so starts from 0 to 10 are far
    // enough away. The two squares may touch but do not overlap.
    b.DX = Rand(0, kWidth - side);
  } while (std::abs(b.DX - b.X) < side);
  b.DY = b.Y;

  Image tile{side, side, 4, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4)};
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      double a = mask.at(x, y)[0] / 255.0;
      // Zero where the mask is empty or full, and 1 at half coverage.
      double edge = 4 * a * (1 - a);  // strongest on the outline
      auto* m = master.at(b.X + x, b.Y + y);
      auto* t = tile.at(x, y);
      for (int c = 0; c < 3; ++c) {
        // The tile pixel must be taken before the master pixel is overwritten, or the piece would
        // carry the darkened hole. For m = 100 and a = 1 the tile keeps 100 and the hole becomes
        // 45; at a = 0.5 they are 193 and 186, the light rim on both.
        t[c] = Clamp(m[c] + (255 - m[c]) * edge * 0.6);
        double hole = m[c] * (1 - 0.55 * a);  // the hole: darkened, with a light rim
        m[c] = Clamp(hole + (235 - hole) * edge * 0.7);
      }
      t[3] = Clamp(a * 255);
    }
  }
  // The picture needs no transparency, so JPEG will do; the tile needs its alpha channel and goes
  // out as PNG.
  auto jpeg = EncodeJPEG(master, 95);
  if (!jpeg) return std::unexpected(jpeg.error());
  auto png = EncodePNG(tile);
  if (!png) return std::unexpected(png.error());
  return Question{b, DataURL("image/jpeg", *jpeg), DataURL("image/png", *png)};
}

std::expected<std::shared_ptr<SlideCaptcha>, std::string> NewSlideCaptcha(const Options& opt) {
  if (opt.backgrounds_dir.empty() && opt.shapes_dir.empty()) return SlideCaptcha::BuiltIn();
  std::vector<Image> backgrounds;
  // With only a shapes folder given, the built-in pictures are drawn once here and kept, unlike in
  // BuiltIn().
  if (opt.backgrounds_dir.empty()) {
    for (unsigned i = 0; i < kBuiltInBackgrounds; ++i) backgrounds.push_back(MakeBackground(i));
  } else {
    auto loaded = LoadFolder(opt.backgrounds_dir);
    if (!loaded) return std::unexpected(loaded.error());
    for (auto& img : *loaded) {
      Image rgb{img.width, img.height, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(img.width) * img.height * 3)};
      for (std::size_t i = 0; i < static_cast<std::size_t>(img.width) * img.height; ++i) {
        // Alpha is dropped, not blended: transparent pixels show whatever colour the file stores
        // beneath them.
        for (int c = 0; c < 3; ++c) rgb.pix[i * 3 + c] = img.pix[i * 4 + c];
      }
      // Stretches to the exact captcha size without keeping proportions, which gives each loaded
      // background the size that question generation relies on.
      backgrounds.push_back(Scale(rgb, kWidth, kHeight));
    }
  }
  std::vector<Image> shapes;
  if (opt.shapes_dir.empty()) {
    for (int k = 0; k < kBuiltInShapes; ++k) shapes.push_back(MakeShape(k));
  } else {
    auto loaded = LoadFolder(opt.shapes_dir);
    if (!loaded) {
      slog::Error("NewSlideCaptcha", slog::Err(loaded.error()));
      return std::unexpected(loaded.error());
    }
    // Masks keep their loaded size; a mask that is not square is stretched to one when a question
    // is made.
    for (auto& img : *loaded) shapes.push_back(MaskOf(img));
  }
  return std::make_shared<SlideCaptcha>(std::move(backgrounds), std::move(shapes));
}

}  // namespace vcode
