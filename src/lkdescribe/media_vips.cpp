#include "lkdescribe/media_vips.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include <vips/vips.h>

#include "base/files.h"
#include "lkdescribe/raw_libraw.h"

namespace lk::lkdescribe {
namespace {

constexpr double kMaxPixels = 1e9;
// The BMP loader builds the whole picture before anything shrinks it, at
// about 10 bytes a pixel: BMPs are held to what real ones carry (a 24-bit
// file of this size is 150 MB), so that none costs more than about 500 MB.
constexpr double kMaxBmpPixels = 50e6;
// No photo or screenshot comes near these sizes; larger files are refused
// before any decoder sees them.
constexpr std::int64_t kMaxPictureBytes = 1ll << 30;
constexpr std::int64_t kMaxBmpBytes = 256ll << 20;  // read whole into memory

void quietLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Converts any vips image to 8-bit sRGB with three bands; alpha is laid on
// white so that dark text on a transparent background stays readable.
std::optional<Image> toRGB(VipsImage* in) {
  VipsImage* cur = in;
  g_object_ref(cur);
  // Replaces cur by the result of one operation; false (and cur released) on failure.
  auto apply = [&cur](auto&& op) {
    VipsImage* next = nullptr;
    const int rc = op(cur, &next);
    g_object_unref(cur);
    cur = rc == 0 ? next : nullptr;
    return rc == 0;
  };
  if (vips_image_get_interpretation(cur) != VIPS_INTERPRETATION_sRGB &&
      !apply([](VipsImage* a, VipsImage** b) { return vips_colourspace(a, b, VIPS_INTERPRETATION_sRGB, nullptr); })) {
    return std::nullopt;
  }
  if (vips_image_hasalpha(cur) && !apply([](VipsImage* a, VipsImage** b) {
        VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
        int rc = vips_flatten(a, b, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        return rc;
      })) {
    return std::nullopt;
  }
  if (cur->Bands > 3 &&
      !apply([](VipsImage* a, VipsImage** b) { return vips_extract_band(a, b, 0, "n", 3, nullptr); })) {
    return std::nullopt;
  }
  while (cur->Bands < 3) {
    if (!apply([](VipsImage* a, VipsImage** b) { return vips_bandjoin2(a, a, b, nullptr); })) return std::nullopt;
    if (cur->Bands > 3 &&
        !apply([](VipsImage* a, VipsImage** b) { return vips_extract_band(a, b, 0, "n", 3, nullptr); })) {
      return std::nullopt;
    }
  }
  if (vips_image_get_format(cur) != VIPS_FORMAT_UCHAR &&
      !apply([](VipsImage* a, VipsImage** b) { return vips_cast_uchar(a, b, nullptr); })) {
    return std::nullopt;
  }
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(cur, &size);
  Image out;
  out.width = vips_image_get_width(cur);
  out.height = vips_image_get_height(cur);
  g_object_unref(cur);
  if (!mem) return std::nullopt;
  if (size != static_cast<std::size_t>(out.width) * out.height * 3) {
    g_free(mem);
    return std::nullopt;
  }
  auto* p = static_cast<std::uint8_t*>(mem);
  out.rgb.assign(p, p + size);
  g_free(mem);
  return out;
}

}  // namespace

bool startVips() {
  static bool started = [] {
    if (VIPS_INIT("lkdescribe") != 0) return false;
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), quietLog, nullptr);
    // Files may change between requests: keep no decoded image or open file.
    vips_cache_set_max(0);
    vips_cache_set_max_files(0);
    return true;
  }();
  return started;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  // A NUL would cut the name short and name another file.
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

PictureKind pictureKind(std::string_view head) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
  };
  if (starts("FUJIFILMCCD-RAW")) return PictureKind::Raw;
  if (starts("IIRO") || starts("IIRS") || starts("MMOR")) return PictureKind::Raw;  // Olympus
  if (starts(std::string_view("IIU\0", 4))) return PictureKind::Raw;                 // Panasonic
  if (starts("ftypcrx ", 4)) return PictureKind::Raw;
  if (starts("\xFF\xD8\xFF")) return PictureKind::Jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return PictureKind::Png;
  if (starts("GIF87a") || starts("GIF89a")) return PictureKind::Gif;
  if (starts("RIFF") && starts("WEBP", 8)) return PictureKind::Webp;
  // Also the camera formats built on TIFF (DNG, CR2, NEF, ARW).
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return PictureKind::Tiff;
  if (starts("ftyp", 4)) return PictureKind::Heif;  // the loader checks the brand
  if (starts("BM")) return PictureKind::Bmp;
  return PictureKind::None;
}

namespace {

// Upright thumbnail of an opened image, made from the full picture.
std::optional<Image> thumbnailOf(VipsImage* full, int side) {
  VipsImage* upright = nullptr;
  VipsImage* thumb = nullptr;
  int rc = vips_autorot(full, &upright, nullptr);
  if (rc == 0) rc = vips_thumbnail_image(upright, &thumb, side, "size", VIPS_SIZE_DOWN, nullptr);
  if (upright) g_object_unref(upright);
  if (rc != 0) return std::nullopt;
  std::optional<Image> out = toRGB(thumb);
  g_object_unref(thumb);
  return out;
}

bool tooManyPixels(VipsImage* header) {
  return static_cast<double>(vips_image_get_width(header)) * vips_image_get_height(header) > kMaxPixels;
}

// The loader's class name for each kind read from a file by name.
const char* loaderFor(PictureKind k) {
  switch (k) {
    case PictureKind::Jpeg: return "jpegload";
    case PictureKind::Png: return "pngload";
    case PictureKind::Gif: return "gifload";
    case PictureKind::Webp: return "webpload";
    case PictureKind::Tiff: return "tiffload";
    case PictureKind::Heif: return "heifload";
    default: return nullptr;
  }
}

// Whether a BMP's header claims more pixels than a BMP we take (or is too
// short to tell): the old core header has 16-bit sizes, every later one
// 32-bit sizes with the height negative for a top-down picture.
bool bmpTooManyPixels(std::string_view b) {
  if (b.size() < 26) return true;
  auto le = [&b](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  double w, h;
  if (le(14, 4) == 12) {
    w = le(18, 2);
    h = le(20, 2);
  } else {
    w = std::abs(static_cast<double>(static_cast<std::int32_t>(le(18, 4))));
    h = std::abs(static_cast<double>(static_cast<std::int32_t>(le(22, 4))));
  }
  return w * h > kMaxBmpPixels;
}

// A BMP goes through the general-purpose loader, which takes it from memory
// so that it can read nothing but these bytes. That loader decodes the whole
// picture before it tells the size, and a run-length encoded file of a few
// bytes may claim any size: the header's claim is checked before it.
std::optional<Image> thumbnailBmp(const std::string& path, int side) {
  auto bytes = readFile(path, static_cast<std::size_t>(kMaxBmpBytes));
  if (!bytes || bmpTooManyPixels(*bytes)) return std::nullopt;
  VipsImage* full = nullptr;
  if (vips_magickload_buffer(bytes->data(), bytes->size(), &full, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0)
    return std::nullopt;
  std::optional<Image> out = thumbnailOf(full, side);
  g_object_unref(full);
  return out;
}

// The camera's own rendering of a raw photo, when it is a JPEG at least as
// large as the picture asked for: it shows the whole picture as the camera
// developed it, and costs a fraction of developing the sensor data.
std::optional<Image> thumbnailRawPreview(const RawPreview& preview, int side) {
  if (pictureKind(std::string_view(preview.jpeg).substr(0, 16)) != PictureKind::Jpeg) return std::nullopt;
  void* data = const_cast<char*>(preview.jpeg.data());
  // A damaged rendering fails the decode (the sensor data is used instead)
  // rather than giving a picture with a grey part.
  auto load = [&](int shrink) {
    VipsImage* img = nullptr;
    const int rc = vips_jpegload_buffer(data, preview.jpeg.size(), &img, "shrink", shrink, "fail_on",
                                        VIPS_FAIL_ON_ERROR, nullptr);
    return rc == 0 ? img : nullptr;
  };
  VipsImage* header = load(1);
  if (!header) return std::nullopt;
  const int longest = std::max(vips_image_get_width(header), vips_image_get_height(header));
  const bool usable = !tooManyPixels(header) && longest >= side;
  g_object_unref(header);
  if (!usable) return std::nullopt;
  int shrink = 1;  // JPEG decodes at 1/2, 1/4 and 1/8 size for little more than the cost of reading
  while (shrink < 8 && longest / (shrink * 2) >= side) shrink *= 2;
  VipsImage* full = load(shrink);
  if (!full) return std::nullopt;
  // The JPEG is stored as the sensor saw it; the raw file's orientation is the
  // one that counts, whatever the JPEG's own tags say.
  VipsImage* thumb = nullptr;
  int rc = vips_thumbnail_image(full, &thumb, side, "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr);
  g_object_unref(full);
  VipsImage* tagged = nullptr;
  if (rc == 0) {
    rc = vips_copy(thumb, &tagged, nullptr);
    g_object_unref(thumb);
  }
  VipsImage* upright = nullptr;
  if (rc == 0) {
    vips_image_set_int(tagged, VIPS_META_ORIENTATION, preview.orientation);
    rc = vips_autorot(tagged, &upright, nullptr);
    g_object_unref(tagged);
  }
  if (rc != 0) return std::nullopt;
  std::optional<Image> out = toRGB(upright);
  g_object_unref(upright);
  return out;
}

// A camera raw file: its own rendering when that is large enough, else the
// sensor data developed here (already upright).
std::optional<Image> thumbnailRaw(const std::string& path, int side) {
  std::unique_ptr<RawPhoto> raw = RawPhoto::open(path);
  if (!raw) return std::nullopt;
  if (std::optional<RawPreview> preview = raw->preview()) {
    if (std::optional<Image> out = thumbnailRawPreview(*preview, side)) return out;
  }
  std::optional<Image> full = raw->develop();
  raw.reset();  // the sensor data is no longer needed
  if (!full) return std::nullopt;
  VipsImage* v = vips_image_new_from_memory(full->rgb.data(), full->rgb.size(), full->width, full->height, 3,
                                            VIPS_FORMAT_UCHAR);
  if (!v) return std::nullopt;
  std::optional<Image> out = thumbnailOf(v, side);
  g_object_unref(v);
  return out;
}

}  // namespace

std::optional<Image> thumbnailFile(const std::string& path, int side) {
  if (!isRegularFile(path) || !startVips()) return std::nullopt;
  // The format is told from the first bytes, and only its own loader may
  // read the file: a catch-all loader would read any file whole, however
  // large or sparse.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char head[16];
  ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, head, sizeof head, 0) : -1;
  ::close(fd);
  if (n <= 0 || st.st_size > kMaxPictureBytes) return std::nullopt;
  const PictureKind kind = pictureKind(std::string_view(head, static_cast<std::size_t>(n)));
  std::optional<Image> out;
  if (kind == PictureKind::Bmp || kind == PictureKind::Raw) {
    if (kind == PictureKind::Raw) {
      out = thumbnailRaw(path, side);
    } else if (st.st_size <= kMaxBmpBytes) {
      out = thumbnailBmp(path, side);
    }
    vips_error_clear();
    return out;
  }
  const char* nick = loaderFor(kind);
  // Once this loader takes the file, no loader after it is asked.
  if (!nick || !vips_foreign_is_a(nick, path.c_str())) {
    vips_error_clear();
    return std::nullopt;
  }
  const char* loader = vips_foreign_find_load(path.c_str());
  if (!loader) {
    vips_error_clear();
    return std::nullopt;
  }
  // The header alone tells the size; a picture far beyond any camera's would
  // take minutes to decode and is refused like an unreadable one.
  VipsImage* header = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!header || tooManyPixels(header)) {
    if (header) g_object_unref(header);
    vips_error_clear();
    return std::nullopt;
  }
  if (kind == PictureKind::Heif) {
    // HEIF files may carry a preview picture that the file thumbnailer would
    // use in place of the image itself; scale the full image instead.
    out = thumbnailOf(header, side);
    g_object_unref(header);
  } else {
    g_object_unref(header);
    VipsImage* thumb = nullptr;
    // Orientation is applied by default; VIPS_SIZE_DOWN never enlarges.
    if (vips_thumbnail(path.c_str(), &thumb, side, "size", VIPS_SIZE_DOWN, nullptr) == 0) {
      out = toRGB(thumb);
      g_object_unref(thumb);
    }
  }
  vips_error_clear();
  return out;
}

std::string encodeJpeg(const Image& img) {
  if (!startVips() || img.width <= 0 || img.height <= 0 ||
      img.rgb.size() != static_cast<std::size_t>(img.width) * img.height * 3) {
    return {};
  }
  VipsImage* v = vips_image_new_from_memory(img.rgb.data(), img.rgb.size(), img.width, img.height, 3,
                                            VIPS_FORMAT_UCHAR);
  if (!v) {
    vips_error_clear();
    return {};
  }
  void* buf = nullptr;
  std::size_t len = 0;
  int rc = vips_jpegsave_buffer(v, &buf, &len, "Q", 85, nullptr);
  g_object_unref(v);
  std::string out;
  if (rc == 0 && buf) out.assign(static_cast<const char*>(buf), len);
  g_free(buf);
  vips_error_clear();
  return out;
}

}  // namespace lk::lkdescribe
