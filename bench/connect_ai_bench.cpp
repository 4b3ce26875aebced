// The llama engine's picture path for a camera-sized photo: decode and
// shrink alone (the floor), the whole data URL (decode, shrink, JPEG, Base64),
// and one whole item through the engine client against the fake llama server
// that answers at once, so that the client's own overhead shows beside the
// floor. Items per minute are reported as a rate.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/files.h"
#include "connect/common/data_dir.h"
#include "connect/describe/llama_image.h"
#include "connect/describe/llama_proc.h"
#include "connect/describe/timing.h"

namespace {

using namespace lk::connect;

// Shared by all three benchmarks: the temporary folder, the JPEG in it, and the engine, which
// stays empty until BM_ItemThroughEngine starts it.
struct Bench {
  std::string dir, photo;
  std::unique_ptr<llamaProc> engine;
};

Bench& bench() {
  // Made on the heap and never destroyed, so the exit handler below can still call bench().
  static Bench& b = *[] {
    auto* made = new Bench;
    char tmpl[] = "/tmp/lk-ai-bench-XXXXXX";
    made->dir = mkdtemp(tmpl);
    RgbImage img;
    img.w = 4000;
    img.h = 3000;
    img.px.resize(static_cast<std::size_t>(img.w) * img.h * 3);
    std::mt19937 rng(7);
    // Each byte is a ramp plus noise. i / 3 is the pixel index and % 4000 gives its column x, so
    // each byte is x / 16 plus 0 to 39 of fixed-seed noise; column 1600 gives 100 to 139.
    for (std::size_t i = 0; i < img.px.size(); ++i) img.px[i] = static_cast<std::uint8_t>((i / 3 % 4000) / 16 + rng() % 40);
    made->photo = made->dir + "/photo.jpg";
    auto jpg = encodeJpeg(img, 90);
    FILE* f = std::fopen(made->photo.c_str(), "wb");
    std::fwrite(jpg->data(), 1, jpg->size(), f);
    std::fclose(f);
    // The engine is stopped before its folder is removed, because that folder was also passed as
    // the data and model folder; removal errors are ignored.
    std::atexit([] {
      bench().engine.reset();
      std::error_code ec;
      std::filesystem::remove_all(bench().dir, ec);
    });
    return made;
  }();
  return b;
}

void BM_DecodeAndShrink(benchmark::State& state) {
  auto bytes = lk::readFile(bench().photo);
  for (auto _ : state) {
    // The file is read once above the loop, so only decode and shrink are timed.
    auto img = decodeImage(*bytes);
    benchmark::DoNotOptimize(shrink(*img, 768));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndShrink)->Unit(benchmark::kMillisecond);

void BM_PictureDataURL(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(llamaImage(bench().photo));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PictureDataURL)->Unit(benchmark::kMillisecond);

void BM_ItemThroughEngine(benchmark::State& state) {
  Bench& b = bench();
  if (!b.engine) {
    char self[PATH_MAX] = {0};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink writes no closing zero, hence the explicit length. A failed readlink gives an empty
    // path, and the fake is looked for at ../tests/fakellama from the executable's folder.
    std::string fake = lk::dirName(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0)) + "/../tests/fakellama";
    if (::access(fake.c_str(), X_OK) != 0) {
      state.SkipWithError("tests/fakellama not built");
      return;
    }
    ::setenv("LARKSPAN_LLAMA_SERVER", fake.c_str(), 1);
    ::setenv("LARKSPAN_LLAMA_MODEL_DIR", b.dir.c_str(), 1);
    ::setenv("FAKELLAMA_DIR", b.dir.c_str(), 1);
    setDataDir(b.dir);
    AiTiming t;
    t.llamaPoll = std::chrono::milliseconds(20);
    setAiTiming(t);
    auto p = llamaStartWith("0");
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    b.engine = std::move(*p);
  }
  lk::json::Value req = {{"id", "x"}, {"path", b.photo}};
  for (auto _ : state) benchmark::DoNotOptimize(b.engine->send(req));
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides the counter by elapsed seconds, so iterations × 60 becomes items per minute:
  // 10 items in 5 s gives 600 / 5 = 120.
  state.counters["items/min"] = benchmark::Counter(static_cast<double>(state.iterations()) * 60.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ItemThroughEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
