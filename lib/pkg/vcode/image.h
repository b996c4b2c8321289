// 8-bit images and their JPEG and PNG forms (libjpeg-turbo, libpng).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vcode {

struct Image {
  int width = 0, height = 0, channels = 0;  // 1 gray, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pix;            // rows top down, no padding
  std::uint8_t* at(int x, int y) { return pix.data() + (static_cast<std::size_t>(y) * width + x) * channels; }
  const std::uint8_t* at(int x, int y) const {
    return pix.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
};

std::expected<std::string, std::string> EncodeJPEG(const Image& rgb, int quality);
std::expected<std::string, std::string> EncodePNG(const Image& img);
// Reads a PNG file as 8-bit RGBA.
std::expected<Image, std::string> DecodePNGFile(const std::string& path);

}  // namespace vcode
