#include "lkdescribe/media_vips.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include <vips/vips.h>

namespace lk::lkdescribe {
namespace {

constexpr double kMaxPixels = 1e9;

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
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<Image> thumbnailFile(const std::string& path, int side) {
  if (!isRegularFile(path) || !startVips()) return std::nullopt;
  VipsImage* thumb = nullptr;
  const char* loader = vips_foreign_find_load(path.c_str());
  if (!loader) {
    vips_error_clear();
    return std::nullopt;
  }
  // The header alone tells the size; a picture far beyond any camera's would
  // take minutes to decode and is refused like an unreadable one.
  if (VipsImage* header = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr)) {
    const double pixels = static_cast<double>(vips_image_get_width(header)) * vips_image_get_height(header);
    g_object_unref(header);
    if (pixels > kMaxPixels) return std::nullopt;
  } else {
    vips_error_clear();
    return std::nullopt;
  }
  int rc;
  if (std::strstr(loader, "Heif")) {
    // HEIF files may carry a preview picture that the file thumbnailer would
    // use in place of the image itself; scale the full image instead.
    VipsImage* full = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    VipsImage* upright = nullptr;
    rc = full ? vips_autorot(full, &upright, nullptr) : -1;
    if (rc == 0) rc = vips_thumbnail_image(upright, &thumb, side, "size", VIPS_SIZE_DOWN, nullptr);
    if (upright) g_object_unref(upright);
    if (full) g_object_unref(full);
  } else {
    // Orientation is applied by default; VIPS_SIZE_DOWN never enlarges.
    rc = vips_thumbnail(path.c_str(), &thumb, side, "size", VIPS_SIZE_DOWN, nullptr);
  }
  if (rc != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  std::optional<Image> out = toRGB(thumb);
  g_object_unref(thumb);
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
