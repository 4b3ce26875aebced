#include "lkdescribe/vision_tesseract.h"

#include <dlfcn.h>

#include <memory>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "lkdescribe/unicode_text.h"

namespace lk::lkdescribe {
namespace {

constexpr float kMinTextConfidence = 0.5f;
constexpr float kMinLabelConfidence = 0.3f;
constexpr std::size_t kMaxLines = 20;
constexpr std::size_t kMaxLabels = 8;

// Tesseract's parallel loops spin-wait for their threads; on a busy machine
// that makes recognition many times slower. Let the OpenMP runtime that
// Tesseract brings (when it was built with one) size its teams by the free
// processors, and use one thread where we choose.
void limitParallelism() {
  using SetInt = void (*)(int);
  if (auto setDynamic = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "omp_set_dynamic"))) setDynamic(1);
  if (auto setThreads = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) setThreads(1);
}

tesseract::TessBaseAPI* engine() {
  static std::unique_ptr<tesseract::TessBaseAPI> api = []() -> std::unique_ptr<tesseract::TessBaseAPI> {
    limitParallelism();
    auto a = std::make_unique<tesseract::TessBaseAPI>();
    // Diagnostics would otherwise go to standard error.
    a->SetVariable("debug_file", "/dev/null");
    if (a->Init(nullptr, "chi_tra+eng+jpn", tesseract::OEM_LSTM_ONLY) != 0) return nullptr;
    a->SetPageSegMode(tesseract::PSM_AUTO);
    return a;
  }();
  return api.get();
}

}  // namespace

VisionInfo selectVision(const std::vector<TextObservation>& text, const std::vector<LabelObservation>& labels) {
  VisionInfo vi;
  for (const auto& t : text) {
    if (vi.lines.size() == kMaxLines) break;
    if (t.confidence >= kMinTextConfidence && graphemeCount(t.text, 2) >= 2) vi.lines.push_back(t.text);
  }
  for (const auto& l : labels) {
    if (vi.labels.size() == kMaxLabels) break;
    if (l.confidence >= kMinLabelConfidence) vi.labels.push_back(l.identifier);
  }
  return vi;
}

std::vector<TextObservation> recognizeText(const Image& img) {
  std::vector<TextObservation> out;
  tesseract::TessBaseAPI* api = engine();
  if (!api || img.width <= 0 || img.height <= 0 ||
      img.rgb.size() != static_cast<std::size_t>(img.width) * img.height * 3) {
    return out;
  }
  api->SetImage(img.rgb.data(), img.width, img.height, 3, img.width * 3);
  api->SetSourceResolution(70);
  if (api->Recognize(nullptr) != 0) {
    api->Clear();
    return out;
  }
  std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!text) continue;
      std::string line = repairUtf8(text.get());
      TextObservation obs;
      obs.text = std::string(trimSpace(line));
      obs.confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
      if (!obs.text.empty()) out.push_back(std::move(obs));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api->Clear();
  return out;
}

VisionInfo TesseractVision::visionInfo(const Image& image) {
  // No classifier model is available on this platform: no labels.
  return selectVision(recognizeText(image), {});
}

}  // namespace lk::lkdescribe
