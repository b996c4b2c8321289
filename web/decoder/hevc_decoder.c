// The browser's H.265 software decoder: libde265 behind the few calls that the worker makes.
// Every picture leaves as packed 8-bit I420 (stride = width), whatever bit depth or chroma
// format the stream has, so the canvas side has one format to draw.
#include <emscripten/emscripten.h>
#include <libde265/de265.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  de265_decoder_context* ctx;
  uint8_t* pic;  // I420 of the last picture taken
  size_t cap;
  int width, height;
  double pts;  // ms
  uint8_t* sps;  // the last sequence parameter set passed on
  size_t sps_len;
} Decoder;

// Pictures larger than this are refused rather than allocated (8K is the largest level 6.2 size).
enum { kMaxSide = 8192 };
// Longer parameter sets are passed on without being remembered.
enum { kMaxSpsBytes = 4096 };
enum { kNalSps = 33 };

EMSCRIPTEN_KEEPALIVE Decoder* hevc_open(void) {
  Decoder* d = calloc(1, sizeof(Decoder));
  if (!d) return NULL;
  de265_set_verbosity(0);
  d->ctx = de265_new_decoder();
  if (!d->ctx) {
    free(d);
    return NULL;
  }
  // A damaged picture is still shown: a live view keeps moving, the next key frame mends it.
  de265_set_parameter_bool(d->ctx, DE265_DECODER_PARAM_BOOL_SEI_CHECK_HASH, 0);
  de265_set_parameter_bool(d->ctx, DE265_DECODER_PARAM_SUPPRESS_FAULTY_PICTURES, 0);
  return d;
}

EMSCRIPTEN_KEEPALIVE void hevc_close(Decoder* d) {
  if (!d) return;
  de265_free_decoder(d->ctx);
  free(d->pic);
  free(d->sps);
  free(d);
}

// Where the next start code (00 00 01) at or after i begins, or len.
static int NextStart(const uint8_t* p, int i, int len) {
  for (; i + 2 < len; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  return len;
}

// Cuts out a sequence parameter set that repeats the last one byte for byte. libde265 takes a
// repeated SPS for a new one, and then refuses the pictures decoded under the old one as
// references: the leading pictures after every key frame of an open GOP came out wrong. The
// unit is compacted in place; returns its new length.
static int DropRepeatedSps(Decoder* d, uint8_t* p, int len) {
  int s = NextStart(p, 0, len);
  int out = s;
  while (s < len) {
    int nal = s + 3;
    int next = NextStart(p, nal, len);
    int end = next;
    while (end > nal && p[end - 1] == 0) --end;  // trailing zeros, the next start code's zero_byte
    int keep = 1;
    size_t n = (size_t)(end - nal);
    if (n >= 2 && ((p[nal] >> 1) & 0x3f) == kNalSps) {
      if (d->sps && n == d->sps_len && memcmp(d->sps, p + nal, n) == 0) {
        keep = 0;
      } else if (n <= kMaxSpsBytes) {
        uint8_t* copy = realloc(d->sps, n);
        if (copy) {
          memcpy(copy, p + nal, n);
          d->sps = copy;
          d->sps_len = n;
        }
      }
    }
    if (keep) {
      memmove(p + out, p + s, (size_t)(next - s));
      out += next - s;
    }
    s = next;
  }
  return out;
}

// One access unit in Annex-B form (its bytes may be changed). It is marked as a whole frame, so
// its picture is finished now rather than when the next unit starts (patches/frame-end.patch
// keeps libde265 from emptying its reorder buffer there).
EMSCRIPTEN_KEEPALIVE int hevc_push(Decoder* d, uint8_t* data, int len, double pts_ms) {
  len = DropRepeatedSps(d, data, len);
  de265_error err = de265_push_data(d->ctx, data, len, (de265_PTS)llround(pts_ms * 1000.0), NULL);
  if (err != DE265_OK) return -(int)err;
  de265_push_end_of_frame(d->ctx);
  return 0;
}

// End of stream: the pictures still held for reordering come out of hevc_next. The decoder
// takes no more units after it.
EMSCRIPTEN_KEEPALIVE void hevc_flush(Decoder* d) { de265_flush_data(d->ctx); }

static int Sample(const uint8_t* row, int x, int wide, int shift) {
  if (!wide) return row[x];
  const uint16_t* r = (const uint16_t*)row;
  int v = (r[x] + (1 << (shift - 1))) >> shift;  // rounded, as ffmpeg scales
  return v > 255 ? 255 : v;
}

// Copies one plane to 8-bit, taking every step-th sample (4:2:2 and 4:4:4 chroma to 4:2:0).
static void CopyPlane(const struct de265_image* img, int c, uint8_t* out, int w, int h, int step_x,
                      int step_y) {
  int stride = 0;
  const uint8_t* src = de265_get_image_plane(img, c, &stride);
  int bits = de265_get_bits_per_pixel(img, c);
  int wide = bits > 8, shift = bits > 8 ? bits - 8 : 0;
  int src_w = de265_get_image_width(img, c), src_h = de265_get_image_height(img, c);
  for (int y = 0; y < h; ++y) {
    int sy = y * step_y < src_h ? y * step_y : src_h - 1;
    const uint8_t* row = src + (size_t)sy * stride;
    uint8_t* dst = out + (size_t)y * w;
    if (!wide && step_x == 1 && src_w >= w) {
      memcpy(dst, row, (size_t)w);
      continue;
    }
    for (int x = 0; x < w; ++x) {
      int sx = x * step_x < src_w ? x * step_x : src_w - 1;
      dst[x] = (uint8_t)Sample(row, sx, wide, shift);
    }
  }
}

static int TakePicture(Decoder* d, const struct de265_image* img) {
  int w = de265_get_image_width(img, 0), h = de265_get_image_height(img, 0);
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return -(int)DE265_ERROR_CODED_PARAMETER_OUT_OF_RANGE;
  int cw = (w + 1) / 2, ch = (h + 1) / 2;
  size_t need = (size_t)w * h + 2 * (size_t)cw * ch;
  if (need > d->cap) {
    uint8_t* p = realloc(d->pic, need);
    if (!p) return -(int)DE265_ERROR_OUT_OF_MEMORY;
    d->pic = p;
    d->cap = need;
  }
  CopyPlane(img, 0, d->pic, w, h, 1, 1);
  uint8_t* u = d->pic + (size_t)w * h;
  uint8_t* v = u + (size_t)cw * ch;
  enum de265_chroma format = de265_get_chroma_format(img);
  if (format == de265_chroma_mono) {
    memset(u, 128, 2 * (size_t)cw * ch);
  } else {
    int step_x = format == de265_chroma_444 ? 2 : 1;
    int step_y = format == de265_chroma_420 ? 1 : 2;
    CopyPlane(img, 1, u, cw, ch, step_x, step_y);
    CopyPlane(img, 2, v, cw, ch, step_x, step_y);
  }
  d->width = w;
  d->height = h;
  d->pts = (double)de265_get_image_PTS(img) / 1000.0;
  return 1;
}

// Decodes until a picture is ready (1), more input is needed (0), or a NAL failed (negative
// error code; calling again goes on with the next NAL).
EMSCRIPTEN_KEEPALIVE int hevc_next(Decoder* d) {
  for (;;) {
    // Peek, copy, release: de265_get_next_picture releases by itself.
    const struct de265_image* img = de265_peek_next_picture(d->ctx);
    if (img) {
      int r = TakePicture(d, img);
      de265_release_next_picture(d->ctx);
      return r;
    }
    while (de265_get_warning(d->ctx) != DE265_OK) {
    }
    int more = 0;
    de265_error err = de265_decode(d->ctx, &more);
    if (err == DE265_ERROR_WAITING_FOR_INPUT_DATA) return 0;
    if (err == DE265_ERROR_IMAGE_BUFFER_FULL) {
      // Full of references that are never output: only a new decoder gets out of it.
      if (!de265_peek_next_picture(d->ctx)) return -(int)err;
      continue;
    }
    if (err != DE265_OK) return -(int)err;
    if (!more) return 0;
  }
}

EMSCRIPTEN_KEEPALIVE int hevc_width(const Decoder* d) { return d->width; }
EMSCRIPTEN_KEEPALIVE int hevc_height(const Decoder* d) { return d->height; }
EMSCRIPTEN_KEEPALIVE const uint8_t* hevc_picture(const Decoder* d) { return d->pic; }
EMSCRIPTEN_KEEPALIVE double hevc_pts(const Decoder* d) { return d->pts; }
EMSCRIPTEN_KEEPALIVE const char* hevc_error_text(int code) { return de265_get_error_text((de265_error)code); }
