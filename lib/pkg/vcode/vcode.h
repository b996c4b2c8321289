// Slide-puzzle captcha: a 300x220 picture with a hole and the matching square piece
// (60 to 70 pixels), as a JPEG data URL (quality 95) and a PNG data URL.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lib/pkg/vcode/image.h"

namespace vcode {

inline constexpr int kWidth = 300;
inline constexpr int kHeight = 220;

// Pixels: the piece's target position, its size, rotation (always 0) and a suggested start.
struct Block {
  int X = 0, Y = 0, Width = 0, Height = 0, Angle = 0, DX = 0, DY = 0;
};

struct Question {
  Block block;
  std::string master;  // "data:image/jpeg;base64,..."
  std::string tile;    // "data:image/png;base64,..."
};

struct Options {
  // Folders of PNG files to use instead of the built-in pictures and piece shapes (a shape
  // is the alpha channel, or the brightness, of its image). Empty: built-in.
  std::string backgrounds_dir;
  std::string shapes_dir;
};

// One configured generator; stateless between challenges and safe for concurrent use.
class SlideCaptcha {
 public:
  SlideCaptcha(std::vector<Image> backgrounds, std::vector<Image> shapes);
  // The built-in pictures and shapes, drawn for each challenge rather than held (a login is
  // rare; the six pictures would stay resident from start-up).
  static std::shared_ptr<SlideCaptcha> BuiltIn();
  std::expected<Question, std::string> GenerateIdQuestionAnswer() const;

 private:
  std::vector<Image> backgrounds_;  // RGB, kWidth x kHeight
  std::vector<Image> shapes_;       // gray masks
  bool builtInBackgrounds_ = false, builtInShapes_ = false;
};

// Loads the pictures and the shapes. A shape that cannot be loaded is logged at error level
// ("NewSlideCaptcha") and makes the captcha unavailable: the error, never an exit.
std::expected<std::shared_ptr<SlideCaptcha>, std::string> NewSlideCaptcha(const Options& opt = {});

}  // namespace vcode
