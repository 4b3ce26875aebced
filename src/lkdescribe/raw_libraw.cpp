#include "lkdescribe/raw_libraw.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libraw/libraw.h>

namespace lk::lkdescribe {
namespace {

// Above every camera's sensor (the largest of these formats, a multi-shot
// high-resolution mode, is below 190 megapixels). Developing takes about
// four bytes per sensor pixel, so this also bounds the memory a header can
// make us ask for.
constexpr double kMaxSensorPixels = 250e6;
// A camera's full-size JPEG is a few tens of megabytes at most.
constexpr unsigned kMaxPreviewBytes = 128u << 20;

// libraw reports damaged data and failed allocations on standard error
// unless it is given handlers; the counts it keeps are read instead.
void quietData(void*, const char*, const int) {}
void quietMemory(void*, const char*, const char*) {}

// libraw's flip code (bit 0 mirror left-right, bit 1 upside down, bit 2
// transpose) as the EXIF orientation that describes the same turn.
int exifOrientation(int flip) {
  switch (flip) {
    case 1: return 2;
    case 2: return 4;
    case 3: return 3;
    case 4: return 5;
    case 5: return 8;
    case 6: return 6;
    case 7: return 7;
    default: return 1;
  }
}

struct ProcessedImage {
  void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};

}  // namespace

struct RawPhoto::Impl {
  LibRaw raw;
};

RawPhoto::RawPhoto(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawPhoto::~RawPhoto() {
  if (impl_) impl_->raw.recycle();
}

std::unique_ptr<RawPhoto> RawPhoto::open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
  // libraw opens files by name: it is given the descriptor's own name, so that
  // the file checked here is the one read, even if the name changes meanwhile,
  // and a FIFO can never stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->raw.set_dataerror_handler(quietData, nullptr);
  impl->raw.set_memerror_handler(quietMemory, nullptr);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int rc = impl->raw.open_file(self.c_str());
  ::close(fd);  // libraw holds its own descriptor of the same file
  if (rc != LIBRAW_SUCCESS) return nullptr;
  const libraw_image_sizes_t& s = impl->raw.imgdata.sizes;
  if (s.raw_width == 0 || s.raw_height == 0 || s.width == 0 || s.height == 0 ||
      static_cast<double>(s.raw_width) * s.raw_height > kMaxSensorPixels) {
    return nullptr;
  }
  return std::unique_ptr<RawPhoto>(new RawPhoto(std::move(impl)));
}

std::optional<RawPreview> RawPhoto::preview() {
  LibRaw& raw = impl_->raw;
  // A rendering that reaches past the end of the file (a cut-off copy) would
  // be read with a tail of whatever the buffer held.
  if (raw.thumbOK(kMaxPreviewBytes) != 1 || raw.unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
  const libraw_thumbnail_t& t = raw.imgdata.thumbnail;
  if (t.tformat != LIBRAW_THUMBNAIL_JPEG || !t.thumb || t.tlength == 0 || t.tlength > kMaxPreviewBytes) {
    return std::nullopt;
  }
  return RawPreview{std::string(t.thumb, t.tlength), exifOrientation(raw.imgdata.sizes.flip)};
}

std::optional<Image> RawPhoto::develop() {
  LibRaw& raw = impl_->raw;
  libraw_output_params_t& p = raw.imgdata.params;
  // Half resolution takes each 2x2 block of sensor cells as one pixel: no
  // interpolation, a quarter of the memory, and still more pixels than any
  // picture the model is shown.
  p.half_size = 1;
  p.use_camera_wb = 1;
  p.output_bps = 8;
  p.user_flip = -1;  // the file's own orientation
  if (raw.unpack() != LIBRAW_SUCCESS || raw.error_count() > 0) return std::nullopt;
  if (raw.dcraw_process() != LIBRAW_SUCCESS || raw.error_count() > 0) return std::nullopt;
  int err = 0;
  std::unique_ptr<libraw_processed_image_t, ProcessedImage> m(raw.dcraw_make_mem_image(&err));
  if (!m || m->type != LIBRAW_IMAGE_BITMAP || m->bits != 8 || (m->colors != 1 && m->colors != 3) ||
      m->width == 0 || m->height == 0) {
    return std::nullopt;
  }
  const std::size_t pixels = static_cast<std::size_t>(m->width) * m->height;
  if (m->data_size != pixels * m->colors) return std::nullopt;
  Image out;
  out.width = m->width;
  out.height = m->height;
  if (m->colors == 3) {
    out.rgb.assign(m->data, m->data + m->data_size);
  } else {
    out.rgb.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) out.rgb[i * 3] = out.rgb[i * 3 + 1] = out.rgb[i * 3 + 2] = m->data[i];
  }
  return out;
}

}  // namespace lk::lkdescribe
