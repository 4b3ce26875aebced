/*
 * Turns a picture file into a data URL for the llama server. The file, up to 64 MiB, is recognised
 * as JPEG or PNG by its leading bytes and decoded to packed RGB. When a side exceeds 768 pixels
 * the picture is shrunk by box averaging and re-encoded as JPEG at quality 85; otherwise the
 * file's own bytes are sent. libjpeg errors come back through setjmp/longjmp, and PNG uses
 * libpng's simplified API.
 */
#include "connect/describe/llama_image.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <png.h>

#include "base/encoding.h"
#include "base/files.h"

namespace lk::connect {
namespace {

// Compared with width times height in 64 bits once the header is read: 20000 by 20000 is 400
// million pixels, so it is refused before a 1.2 GB buffer exists.
constexpr std::int64_t kMaxPixels = 100'000'000;
constexpr int kLargest = 768;
constexpr int kQuality = 85;
constexpr std::size_t kMaxFile = 64u << 20;

// mgr comes first, so the error-manager pointer that libjpeg hands to onJpegError can be cast back
// to the whole JpegErr to reach jump and msg.
struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error_exit, which would end the process. The message is formatted
// into msg, then control jumps back to the caller's setjmp, which destroys the struct.
void onJpegError(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  std::longjmp(e->jump, 1);
}

// Plain C state only between setjmp and longjmp.
bool decodeJpeg(const unsigned char* data, unsigned long size, RgbImage* out, char* err) {
  jpeg_decompress_struct c;
  JpegErr e;
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = onJpegError;
  e.msg[0] = 0;
  if (setjmp(e.jump)) {
    std::snprintf(err, 256, "jpeg: %.200s", e.msg);
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data, size);
  jpeg_read_header(&c, TRUE);
  if (static_cast<std::int64_t>(c.image_width) * c.image_height > kMaxPixels) {
    std::snprintf(err, 200, "image too large");
    jpeg_destroy_decompress(&c);
    return false;
  }
  // Asking for RGB makes libjpeg convert grayscale and YCbCr input, so every scanline is w*3 bytes
  // and fits the buffer sized below.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  out->w = static_cast<int>(c.output_width);
  out->h = static_cast<int>(c.output_height);
  out->px.resize(static_cast<std::size_t>(out->w) * out->h * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out->px.data() + static_cast<std::size_t>(c.output_scanline) * out->w * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

Result<RgbImage> decodePng(std::string_view bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    return Error::New(std::string("png: ") + img.message);
  if (static_cast<std::int64_t>(img.width) * img.height > kMaxPixels) {
    png_image_free(&img);
    return Error::New("image too large");
  }
  // Set after the header so libpng converts any colour type to 3-byte RGB. PNG_IMAGE_SIZE then
  // counts 3 bytes per pixel, matching the stride 0 (packed rows) passed to finish_read.
  img.format = PNG_FORMAT_RGB;
  RgbImage out;
  out.w = static_cast<int>(img.width);
  out.h = static_cast<int>(img.height);
  out.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return Error::New("png: " + msg);
  }
  return out;
}

bool encodeJpegC(const RgbImage* img, int quality, unsigned char** buf, unsigned long* size, char* err) {
  jpeg_compress_struct c;
  JpegErr e;
  c.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = onJpegError;
  if (setjmp(e.jump)) {
    std::snprintf(err, 256, "jpeg: %.200s", e.msg);
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  // libjpeg allocates *buf with malloc, so encodeJpeg frees it with std::free whatever the
  // outcome.
  jpeg_mem_dest(&c, buf, size);
  c.image_width = static_cast<JDIMENSION>(img->w);
  c.image_height = static_cast<JDIMENSION>(img->h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img->px.data() + static_cast<std::size_t>(c.next_scanline) * img->w * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

Result<RgbImage> decodeImage(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    RgbImage out;
    char err[256] = {0};
    if (!decodeJpeg(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &out, err))
      return Error::New(err);
    return out;
  }
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return decodePng(bytes);
  return Error::New("image: unknown format");
}

Result<std::string> encodeJpeg(const RgbImage& img, int quality) {
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  char err[256] = {0};
  bool ok = encodeJpegC(&img, quality, &buf, &size, err);
  std::string out;
  if (ok) out.assign(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  if (!ok) return Error::New(err);
  return out;
}

// The longer side becomes largest and the other scales down, never below 1: 1000x2000 with 768
// gives nh 768 and nw 1000*768/2000 = 384. Box edges come from integer division, so neighbouring
// boxes tile the source without gaps.
RgbImage shrink(const RgbImage& img, int largest) {
  const std::int64_t w = img.w, h = img.h;
  std::int64_t nw, nh;
  if (w < h) {
    nh = largest;
    nw = w * largest / h;
  } else {
    nw = largest;
    nh = h * largest / w;
  }
  if (nw < 1) nw = 1;
  if (nh < 1) nh = 1;
  RgbImage out;
  out.w = static_cast<int>(nw);
  out.h = static_cast<int>(nh);
  out.px.resize(static_cast<std::size_t>(nw * nh * 3));
  for (std::int64_t y = 0; y < nh; ++y) {
    std::int64_t y0 = y * h / nh, y1 = (y + 1) * h / nh;
    if (y1 <= y0) y1 = y0 + 1;
    // The step is a quarter of the box and at least 1: a 20-pixel box is sampled at 0, 5, 10 and
    // 15, while a 3-pixel box is sampled at every pixel.
    std::int64_t sy = (y1 - y0) / 4;
    if (sy < 1) sy = 1;
    for (std::int64_t x = 0; x < nw; ++x) {
      std::int64_t x0 = x * w / nw, x1 = (x + 1) * w / nw;
      if (x1 <= x0) x1 = x0 + 1;
      std::int64_t sx = (x1 - x0) / 4;
      if (sx < 1) sx = 1;
      std::uint64_t r = 0, g = 0, b = 0, n = 0;
      for (std::int64_t yy = y0; yy < y1; yy += sy) {
        const std::uint8_t* row = img.px.data() + static_cast<std::size_t>(yy * w * 3);
        for (std::int64_t xx = x0; xx < x1; xx += sx) {
          const std::uint8_t* p = row + xx * 3;
          // 16-bit channels, as 8-bit values widened by repetition.
          r += p[0] * 257u;
          g += p[1] * 257u;
          b += p[2] * 257u;
          ++n;
        }
      }
      std::uint8_t* o = out.px.data() + static_cast<std::size_t>((y * nw + x) * 3);
      // Dividing by n and dropping the low byte undoes the widening: a uniform box of 200 averages
      // to 51400, and 51400 >> 8 = 200.
      o[0] = static_cast<std::uint8_t>((r / n) >> 8);
      o[1] = static_cast<std::uint8_t>((g / n) >> 8);
      o[2] = static_cast<std::uint8_t>((b / n) >> 8);
    }
  }
  return out;
}

Result<std::string> llamaImage(const std::string& path) {
  auto bytes = readFile(path, kMaxFile);
  if (!bytes) return bytes.error();
  auto img = decodeImage(*bytes);
  if (!img) return img.error();
  std::string data;
  // Decoding always runs first, so a corrupt or oversized file is refused even when its own bytes
  // would otherwise be sent unchanged.
  if (img->w > kLargest || img->h > kLargest) {
    auto jpg = encodeJpeg(shrink(*img, kLargest), kQuality);
    if (!jpg) return jpg.error();
    data = std::move(*jpg);
  } else {
    data = std::move(*bytes);
  }
  return "data:image/jpeg;base64," + base64StdEncode(data);
}

}  // namespace lk::connect
