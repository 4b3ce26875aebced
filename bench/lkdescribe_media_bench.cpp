// Picture, video and text-recognition costs of one description, without the
// model. The thumbnail is measured beside a plain decode-then-resize of the
// same file, the baseline it has to beat.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <vips/vips.h>

#include "lkdescribe/media_vips.h"
#include "lkdescribe/video_ffmpeg.h"
#include "lkdescribe/vision_tesseract.h"

namespace {

using namespace lk::lkdescribe;

// Paths of the generated inputs; sign and video stay empty when they could not be made.
struct Files {
  std::string dir, photo, sign, video;
};

// A 4000 x 3000 camera-sized JPEG, a 1024 px picture with text, a 10 s video.
const Files& files() {
  // Never destroyed, so the exit handler can still read the paths.
  static Files& f = *[] {
    auto* made = new Files;
    Files& f = *made;
    char tmpl[] = "/tmp/lkdescribe-bench-XXXXXX";
    f.dir = mkdtemp(tmpl);
    startVips();
    VipsImage *noise = nullptr, *rgb = nullptr, *u8 = nullptr;
    // One noise band (mean 128, sigma 40) gets two constant bands of 90 and 200 joined on, giving
    // three bands of which only the first varies. The cast to 8-bit gives the depth a JPEG holds.
    vips_gaussnoise(&noise, 4000, 3000, "mean", 128.0, "sigma", 40.0, nullptr);
    vips_bandjoin_const1(noise, &rgb, 90.0, nullptr);
    VipsImage* three = nullptr;
    vips_bandjoin_const1(rgb, &three, 200.0, nullptr);
    vips_cast_uchar(three, &u8, nullptr);
    f.photo = f.dir + "/photo.jpg";
    vips_image_write_to_file(u8, f.photo.c_str(), "Q", 90, nullptr);
    // Intermediates are released; only the file on disk remains.
    for (VipsImage* i : {noise, rgb, three, u8}) g_object_unref(i);

    VipsImage *text = nullptr, *inv = nullptr, *page = nullptr;
    // vips_text returns 0 on success. When it fails, for example with no usable font, sign stays
    // empty and BM_TextRecognition skips.
    if (vips_text(&text, "EXIT\nPlatform 3\nTicket office 售票處", "font", "DejaVu Sans 40", "dpi", 96, nullptr) == 0) {
      // Inverting turns the rendered text dark on light, and embedding it at 60, 60 in a white
      // 1024 x 768 page gives a sign-like picture.
      vips_invert(text, &inv, nullptr);
      vips_embed(inv, &page, 60, 60, 1024, 768, "extend", VIPS_EXTEND_WHITE, nullptr);
      f.sign = f.dir + "/sign.png";
      vips_image_write_to_file(page, f.sign.c_str(), nullptr);
      for (VipsImage* i : {text, inv, page}) g_object_unref(i);
    }

    f.video = f.dir + "/clip.mp4";
    // ffmpeg generates a 10 s, 1280 x 720 test pattern at 30 frames per second in a child process,
    // and the parent waits for it.
    pid_t pid = fork();
    if (pid == 0) {
      execl("/usr/bin/ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "testsrc=size=1280x720:rate=30", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", f.video.c_str(), static_cast<char*>(nullptr));
      // _exit keeps the child from running this process's exit handlers.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) f.video.clear();
    std::atexit([] {
      const Files& f = files();
      // clip.mp4 is named directly because f.video may have been cleared after a failed ffmpeg run
      // that still left a file behind.
      for (const std::string& p : {f.photo, f.sign, f.dir + "/clip.mp4"}) {
        if (!p.empty()) unlink(p.c_str());
      }
      rmdir(f.dir.c_str());
    });
    return made;
  }();
  return f;
}

void BM_Thumbnail1024(benchmark::State& state) {
  const auto& f = files();
  for (auto _ : state) {
    auto img = thumbnailFile(f.photo, 1024);
    benchmark::DoNotOptimize(img);
  }
}
BENCHMARK(BM_Thumbnail1024)->Unit(benchmark::kMillisecond);

// Baseline: decode every pixel, then scale down.
void BM_DecodeThenResize1024(benchmark::State& state) {
  const auto& f = files();
  for (auto _ : state) {
    VipsImage *full = vips_image_new_from_file(f.photo.c_str(), nullptr), *small = nullptr;
    // A scale of 1024 / 4000 = 0.256 turns 4000 x 3000 into 1024 x 768.
    vips_resize(full, &small, 1024.0 / 4000.0, nullptr);
    size_t size = 0;
    // libvips evaluates lazily, so writing to memory is what makes the decode and resize actually
    // run.
    void* mem = vips_image_write_to_memory(small, &size);
    benchmark::DoNotOptimize(mem);
    g_free(mem);
    g_object_unref(small);
    g_object_unref(full);
  }
}
BENCHMARK(BM_DecodeThenResize1024)->Unit(benchmark::kMillisecond);

void BM_TextRecognition(benchmark::State& state) {
  const auto& f = files();
  auto img = f.sign.empty() ? std::nullopt : thumbnailFile(f.sign, 1024);
  if (!img) {
    state.SkipWithError("no font to render text with");
    return;
  }
  recognizeText(*img);  // builds the engine outside the measurement
  for (auto _ : state) benchmark::DoNotOptimize(recognizeText(*img));
}
BENCHMARK(BM_TextRecognition)->Unit(benchmark::kMillisecond);

void BM_VideoFrames(benchmark::State& state) {
  const auto& f = files();
  if (f.video.empty()) {
    state.SkipWithError("the ffmpeg program could not make a video");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(videoFramesFile(f.video));
}
BENCHMARK(BM_VideoFrames)->Unit(benchmark::kMillisecond);

}  // namespace
