/*
 * Converts between raw 8-bit pixel buffers and JPEG or PNG bytes. JPEG encoding is split in two:
 * CompressJPEG holds the libjpeg calls and their long jump, while EncodeJPEG checks the image and
 * owns the strings and the output buffer. PNG goes through libpng's simplified API, where a
 * png_image carries size, format and error text between calls. Failures come back as text with a
 * "jpeg: " or "png" prefix.
 */
#include "lib/pkg/vcode/image.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off
#include <jpeglib.h>
#include <png.h>
// clang-format on

namespace vcode {
namespace {

// mgr has to stay the first member: JpegErrorExit gets only a pointer to it and casts that back to
// the whole struct.
struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void JpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->text);
  std::longjmp(e->jump, 1);  // libjpeg would end the process otherwise
}

// Only plain data lives in this frame, so the long jump skips no destructor.
bool CompressJPEG(const Image& img, int quality, unsigned char** out, unsigned long* size, char* err) {
  jpeg_compress_struct cinfo;
  JpegErr jerr;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = JpegErrorExit;
  // setjmp returns 0 when first called and 1 when JpegErrorExit jumps back. It must come before
  // the first library call that can fail, or the jump would have no valid target.
  if (setjmp(jerr.jump)) {
    // At most JMSG_LENGTH_MAX - 1 bytes are copied; the caller's zeroed buffer supplies the final
    // zero.
    std::strncpy(err, jerr.text, JMSG_LENGTH_MAX - 1);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // With *out null the library allocates the buffer itself, and releasing it is left to the
  // caller.
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = static_cast<JDIMENSION>(img.width);
  cinfo.image_height = static_cast<JDIMENSION>(img.height);
  cinfo.input_components = img.channels;
  cinfo.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.at(0, static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::expected<std::string, std::string> EncodeJPEG(const Image& img, int quality) {
  if ((img.channels != 3 && img.channels != 1) || img.width <= 0 || img.height <= 0) {
    return std::unexpected("jpeg: unsupported image");
  }
  unsigned char* out = nullptr;
  unsigned long size = 0;
  char err[JMSG_LENGTH_MAX] = {0};
  bool ok = CompressJPEG(img, quality, &out, &size, err);
  std::string bytes;
  if (ok && out) bytes.assign(reinterpret_cast<char*>(out), size);
  std::free(out);
  if (!ok) return std::unexpected(std::string("jpeg: ") + err);
  return bytes;
}

std::expected<std::string, std::string> EncodePNG(const Image& img) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.width);
  pi.height = static_cast<png_uint_32>(img.height);
  switch (img.channels) {
    case 1: pi.format = PNG_FORMAT_GRAY; break;
    case 3: pi.format = PNG_FORMAT_RGB; break;
    case 4: pi.format = PNG_FORMAT_RGBA; break;
    default: return std::unexpected("png: unsupported image");
  }
  png_alloc_size_t size = 0;
  // A null buffer makes this call only report the size needed. The second call writes the data,
  // and size then holds the length written. A row stride of 0 means tightly packed rows, as Image
  // stores them.
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.pix.data(), 0, nullptr)) {
    return std::unexpected(std::string("png: ") + pi.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.pix.data(), 0, nullptr)) {
    return std::unexpected(std::string("png: ") + pi.message);
  }
  out.resize(size);
  return out;
}

std::expected<Image, std::string> DecodePNGFile(const std::string& path) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&pi, path.c_str())) {
    std::string msg = pi.message;
    png_image_free(&pi);
    return std::unexpected("png " + path + ": " + msg);
  }
  // Checked before the pixel buffer is allocated, which caps it at 4096 * 4096 * 4 bytes, or 64
  // MiB. Leaving early needs png_image_free because the read has already begun.
  if (pi.width == 0 || pi.height == 0 || pi.width > 4096 || pi.height > 4096) {
    png_image_free(&pi);
    return std::unexpected("png " + path + ": image size out of bounds");
  }
  // Setting the format after the header is read makes libpng convert gray, palette or 16-bit files
  // to this layout.
  pi.format = PNG_FORMAT_RGBA;
  Image img;
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  img.channels = 4;
  img.pix.resize(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, img.pix.data(), 0, nullptr)) {
    std::string msg = pi.message;
    png_image_free(&pi);
    return std::unexpected("png " + path + ": " + msg);
  }
  return img;
}

}  // namespace vcode
