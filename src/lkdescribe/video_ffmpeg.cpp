/*
 * Opens one video file through a custom I/O context bound to a single descriptor, lets only the
 * MP4/QuickTime family of demuxers read it and refuses any further file they try to open, then
 * reads the length and decodes up to three frames. frameTimes gives the target times in 1/600 s
 * units. For each target, videoFramesFile seeks back a second before it and decodes forward until
 * a frame no earlier than one second before the target appears, or else keeps the last earlier
 * frame. toImage then scales that frame into the 768 box and rotates it upright. The FFmpeg
 * objects are held by unique_ptrs with the deleters below, so every early return frees them.
 */
#include "lkdescribe/video_ffmpeg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "lkdescribe/media_vips.h"

namespace lk::lkdescribe {
namespace {

// Units per second of the values frameTimes returns: 2.5 s becomes 1500.
constexpr int kTimescale = 600;
// Bound in pixels on both sides of the upright picture.
constexpr int kBox = 768;
constexpr double kTolerance = 1.0;         // seconds before and after the asked time
// Counts iterations of the read-and-receive loop, including packets of other streams and drain
// steps.
constexpr int kMaxPacketsPerFrame = 20000;  // bounds the decoding of one frame request

// The FFmpeg free functions take a pointer to the pointer, so each deleter passes the address of
// its own copy.
struct FormatClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The demuxer of the video files described (.mov, .mp4, .m4v, .3gp). No
// playlist, concatenation or image-sequence reader may see the file: those
// open other paths that the file names.
constexpr const char* kDemuxers = "mov,mp4,m4a,3gp,3g2,mj2";
// The buffer is allocated with av_malloc and owned by the AVIOContext once it is created; IoFree
// releases it.
constexpr int kIoBuffer = 64 * 1024;

// Reads the one opened file; the demuxer reaches nothing else.
struct FileInput {
  // Set by videoFramesFile; the destructor closes it on every return path, after fmt and io are
  // gone, because it is declared before them.
  int fd = -1;
  // Taken from fstat and answered to AVSEEK_SIZE queries without moving the file offset.
  std::int64_t size = 0;
  ~FileInput() {
    if (fd >= 0) ::close(fd);
  }

  // Retries when interrupted and maps other errors to AVERROR codes; a zero-byte read becomes
  // AVERROR_EOF because FFmpeg reads 0 as no progress rather than as end of file.
  static int read(void* opaque, uint8_t* buf, int n) {
    auto* in = static_cast<FileInput*>(opaque);
    for (;;) {
      ssize_t got = ::read(in->fd, buf, static_cast<size_t>(n));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return AVERROR(errno);
      return got == 0 ? AVERROR_EOF : static_cast<int>(got);
    }
  }
  // AVSEEK_FORCE is a hint for FFmpeg only, so it is masked off before whence reaches lseek.
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<FileInput*>(opaque);
    if (whence == AVSEEK_SIZE) return in->size;
    off_t at = ::lseek(in->fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
  }
};

// io->buffer is freed instead of the pointer first passed in, since avio may have replaced that
// buffer.
struct IoFree {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// Refuses every further file the demuxer would open.
int noOtherFiles(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Rotation in degrees clockwise (0, 90, 180, 270) from the stream's display matrix.
int streamRotation(const AVStream* st) {
  size_t size = 0;
  const uint8_t* m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // Side data shorter than a 3 x 3 int32 matrix is treated as no rotation.
  if (!m || size < 9 * sizeof(int32_t)) return 0;
  double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  if (std::isnan(ccw)) return 0;
  // av_display_rotation_get is counter-clockwise, hence the negation. Example: 90 ccw gives -90,
  // plus 360 is 270, and (270 + 45) / 90 * 90 % 360 = 270; 350 rounds to 395 / 90 * 90 = 360,
  // which becomes 0.
  int cw = static_cast<int>(std::lround(-ccw)) % 360;
  if (cw < 0) cw += 360;
  return (cw + 45) / 90 * 90 % 360;
}

// Copies every pixel into its turned position; 0 degrees returns the input unchanged. For 90, a 4
// x 2 picture's top-left pixel (0,0) lands at (1,0), the top-right of the 2 x 4 result.
Image rotate(const Image& in, int degrees) {
  if (degrees == 0) return in;
  Image out;
  const bool swap = degrees == 90 || degrees == 270;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  // The pixel count is unchanged, so the buffer size carries over.
  out.rgb.resize(in.rgb.size());
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      int nx, ny;
      if (degrees == 90) { nx = in.height - 1 - y; ny = x; }
      else if (degrees == 180) { nx = in.width - 1 - x; ny = in.height - 1 - y; }
      else { nx = y; ny = in.width - 1 - x; }
      // Pixels are packed RGB, 3 bytes each, rows back to back with no padding.
      const uint8_t* s = &in.rgb[(static_cast<size_t>(y) * in.width + x) * 3];
      uint8_t* d = &out.rgb[(static_cast<size_t>(ny) * out.width + nx) * 3];
      d[0] = s[0]; d[1] = s[1]; d[2] = s[2];
    }
  }
  return out;
}

// Scales a decoded frame to RGB, honouring the sample aspect ratio, so that the
// upright picture fits in the box; never enlarges.
std::optional<Image> toImage(const AVFrame* f, AVRational sar, int rotation) {
  if (f->width <= 0 || f->height <= 0) return std::nullopt;
  double w = f->width, h = f->height;
  // Width is stretched to square pixels: 720 x 480 with SAR 32/27 gives w = 853.3.
  if (sar.num > 0 && sar.den > 0) w = w * sar.num / sar.den;
  const bool swap = rotation == 90 || rotation == 270;
  const double uprightW = swap ? h : w, uprightH = swap ? w : h;
  // Fitting is judged on the upright sides but applied before rotating. Example: 1920 x 1080 at 90
  // degrees is upright 1080 x 1920, so scale = min(1, 0.711, 0.4) = 0.4, giving 768 x 432, which
  // rotates to 432 x 768.
  const double scale = std::min({1.0, kBox / uprightW, kBox / uprightH});
  // At least one pixel per side, even for extreme aspect ratios.
  int outW = std::max(1, static_cast<int>(std::lround(w * scale)));
  int outH = std::max(1, static_cast<int>(std::lround(h * scale)));
  // Converts in the stored orientation; rotate then turns the smaller image.
  SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), outW, outH,
                                   AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) return std::nullopt;
  Image img;
  img.width = outW;
  img.height = outH;
  img.rgb.resize(static_cast<size_t>(outW) * outH * 3);
  uint8_t* dst[4] = {img.rgb.data(), nullptr, nullptr, nullptr};
  // One packed plane whose stride matches the rgb buffer with no padding.
  int dstStride[4] = {outW * 3, 0, 0, 0};
  int rows = sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
  sws_freeContext(sws);
  // Fewer output rows than expected counts as failure.
  if (rows != outH) return std::nullopt;
  return rotate(img, rotation);
}

}  // namespace

// Fractions 0.15, 0.5 and 0.85 of the length: 10 s gives 1.5, 5 and 8.5 s, that is 900, 3000 and
// 5100. NaN fails t >= 0 and becomes 0; infinity is capped at 1e12 s, which is 6e14 units.
std::vector<long long> frameTimes(double seconds) {
  std::vector<long long> out;
  for (double fraction : {0.15, 0.5, 0.85}) {
    double t = seconds * fraction;
    if (!(t >= 0)) t = 0;
    if (t > 1e12) t = 1e12;  // keep the time value representable
    out.push_back(std::llround(t * kTimescale));
  }
  return out;
}

long long wholeSeconds(double seconds) {
  // The bound keeps the truncating cast inside the long long range; the fraction is dropped toward
  // zero.
  if (!std::isfinite(seconds) || seconds > 9e15 || seconds < -9e15) return 0;
  return static_cast<long long>(seconds);
}

// Every failure returns what has been gathered so far: nothing, or only the length once it is
// known.
VideoFrames videoFramesFile(const std::string& path) {
  VideoFrames out;
  if (!isRegularFile(path)) return out;
  // This sets FFmpeg's log level for the whole process.
  av_log_set_level(AV_LOG_QUIET);

  // The file is opened here and checked on the descriptor, so a name that
  // changes into a FIFO after the check cannot block the read.
  FileInput input;
  // O_NONBLOCK stops the open from waiting on a FIFO with no writer; the fstat below then rejects
  // anything that is not a regular file.
  input.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (input.fd < 0 || ::fstat(input.fd, &info) != 0 || !S_ISREG(info.st_mode)) return out;
  input.size = info.st_size;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) return out;
  std::unique_ptr<AVIOContext, IoFree> io(
      avio_alloc_context(buffer, kIoBuffer, 0, &input, &FileInput::read, nullptr, &FileInput::seek));
  // If no context was made, the buffer is still ours to free.
  if (!io) {
    av_free(buffer);
    return out;
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return out;
  raw->pb = io.get();
  // With AVFMT_FLAG_CUSTOM_IO set, avformat leaves pb open; io, declared before fmt, is destroyed
  // after it.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Any nested open the demuxer attempts fails with EPERM.
  raw->io_open = noOtherFiles;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", kDemuxers, 0);
  av_dict_set(&opts, "protocol_whitelist", "none", 0);  // the file is read through `io`
  // Stops the mov demuxer from following data references to other files.
  av_dict_set(&opts, "enable_drefs", "0", 0);
  const int opened = avformat_open_input(&raw, nullptr, nullptr, &opts);  // frees raw on failure
  av_dict_free(&opts);
  if (opened < 0) return out;
  std::unique_ptr<AVFormatContext, FormatClose> fmt(raw);
  // Without stream info no stream is chosen, but the container length may still be read.
  bool infoOK = avformat_find_stream_info(fmt.get(), nullptr) >= 0;

  const AVCodec* codec = nullptr;
  // Also sets codec to the decoder for the chosen stream.
  int si = infoOK ? av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0) : -1;

  // Length: the container's, else the video stream's; 0 when unknown.
  double seconds = 0;
  // The container duration is in AV_TIME_BASE units, the stream duration in its own time_base.
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
    seconds = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  } else if (si >= 0 && fmt->streams[si]->duration != AV_NOPTS_VALUE) {
    seconds = fmt->streams[si]->duration * av_q2d(fmt->streams[si]->time_base);
  }
  out.seconds = wholeSeconds(seconds);
  // Without a decodable video stream only the length is reported.
  if (si < 0 || !codec) return out;

  AVStream* st = fmt->streams[si];
  std::unique_ptr<AVCodecContext, CodecFree> dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) return out;
  dec->thread_count = 1;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return out;

  const int rotation = streamRotation(st);
  // The stream's sample aspect ratio is preferred; the codec parameters' one is the fallback.
  AVRational sar = st->sample_aspect_ratio.num > 0 ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  // Holds the latest frame decoded before the acceptance window.
  std::unique_ptr<AVFrame, FrameFree> last(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
  const double tb = av_q2d(st->time_base);
  // Target times count from the stream's first timestamp, not from zero.
  const double start = st->start_time != AV_NOPTS_VALUE ? st->start_time * tb : 0.0;

  // The times are asked one after another, each from a fresh seek.
  for (long long value : frameTimes(seconds)) {
    const double t = static_cast<double>(value) / kTimescale;
    // One second before t, not before the stream start, in stream ticks. Example: tb = 1/90000,
    // start 0 and t = 5 give 360000.
    const int64_t target = static_cast<int64_t>((start + std::max(0.0, t - kTolerance)) / tb);
    // Flushing keeps frames from the previous target out of this search.
    avcodec_flush_buffers(dec.get());
    // Backward seeking lands on a keyframe at or before the target; if it fails, the stream is
    // rewound to its start.
    if (av_seek_frame(fmt.get(), si, target, AVSEEK_FLAG_BACKWARD) < 0) {
      av_seek_frame(fmt.get(), si, 0, AVSEEK_FLAG_BACKWARD);
    }
    av_frame_unref(last.get());
    bool haveLast = false, found = false, draining = false;
    for (int packets = 0; !found && packets < kMaxPacketsPerFrame; ++packets) {
      if (!draining) {
        int rc = av_read_frame(fmt.get(), pkt.get());
        if (rc < 0) {
          draining = true;
          // A null packet puts the decoder into drain mode so that it releases its buffered
          // frames.
          avcodec_send_packet(dec.get(), nullptr);
        } else {
          // Packets of other streams are dropped unread.
          if (pkt->stream_index == si) avcodec_send_packet(dec.get(), pkt.get());
          av_packet_unref(pkt.get());
        }
      }
      bool gotAny = false;
      while (!found && avcodec_receive_frame(dec.get(), frame.get()) == 0) {
        gotAny = true;
        int64_t pts = frame->best_effort_timestamp;
        // A frame without a timestamp counts as exactly t and is accepted.
        double ft = pts == AV_NOPTS_VALUE ? t : pts * tb - start;
        // Only a lower bound is applied: the first frame at or after t - 1 s is taken.
        if (ft >= t - kTolerance) {
          found = true;
        } else {
          av_frame_unref(last.get());
          // Moving the reference empties frame for the next receive.
          av_frame_move_ref(last.get(), frame.get());
          haveLast = true;
        }
      }
      // Stops once the decoder is drained and produces nothing more.
      if (draining && !gotAny && !found) break;
    }
    // Past the end of the stream the last frame is the nearest one.
    const AVFrame* use = found ? frame.get() : (haveLast ? last.get() : nullptr);
    if (use) {
      if (auto img = toImage(use, sar, rotation)) out.frames.push_back(std::move(*img));
    }
    // Clears the accepted frame before the next target.
    av_frame_unref(frame.get());
  }
  return out;
}

}  // namespace lk::lkdescribe
