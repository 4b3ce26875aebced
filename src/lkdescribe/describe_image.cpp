/*
 * Describes a picture or video by gathering frames, running recognition on one of them, and asking
 * the model for a PhotoCaption record. Frames come from the given frame paths if any, else from
 * the video, else from the single picture. Recognition labels can select the screenshot prompt,
 * and recognised lines are appended to the prompt as a hint. A record in the wrong language gets
 * one retry with a language nudge. A failed call with several frames gets one more try with the
 * recognition frame alone, and fallbacks carry tags built from recognition.
 */
#include <algorithm>
#include <string_view>

#include "lkdescribe/describe.h"
#include "lkdescribe/lang_check.h"
#include "lkdescribe/prompts.h"

namespace lk::lkdescribe {
namespace {

// Size arguments passed to loadImage: the first for ready-made frames, the second for a lone
// picture.
constexpr int kFrameSide = 768;
constexpr int kPictureSide = 1024;
// At most this many recognised lines go into the prompt hint.
constexpr std::size_t kHintLines = 8;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// One model call with the photo-album instructions; two or three frames are
// all attached, any other count only the first.
ModelAnswer run(Platform& p, const std::vector<const Image*>& frames, const std::string& prompt,
                const std::string& lang) {
  // With an empty frame list no image is attached.
  ModelCall call{instructions(lang), RecordType::PhotoCaption, prompt, {}};
  if (frames.size() == 2 || frames.size() == 3) {
    call.images = frames;
  } else if (!frames.empty()) {
    call.images = {frames.front()};
  }
  return p.model->respond(call);
}

}  // namespace

Result describe(Platform& p, const std::string& path, const std::string& lang, bool video,
                const std::vector<std::string>& framePaths) {
  std::vector<Image> frames;
  long long seconds = 0;
  // Frames that fail to load are skipped. seconds stays 0 on this path, so videoRequest gets no
  // duration for ready-made frames.
  if (!framePaths.empty()) {
    for (const auto& fp : framePaths) {
      if (auto img = p.media->loadImage(fp, kFrameSide)) frames.push_back(std::move(*img));
    }
  } else if (video) {
    VideoFrames vf = p.media->videoFrames(path);
    frames = std::move(vf.frames);
    seconds = vf.seconds;
  } else if (auto img = p.media->loadImage(path, kPictureSide)) {
    frames.push_back(std::move(*img));
  }
  if (frames.empty()) {
    Result out = Result::object();
    out["err"] = "load";
    return out;
  }

  const bool multi = frames.size() >= 2;
  // With several frames the middle one is recognised: 5 frames give index 2, and 4 frames also
  // give index 2.
  const Image& recognition = frames[multi ? frames.size() / 2 : 0];
  VisionInfo vi = p.vision->visionInfo(recognition);

  // The screenshot flag only shapes a single-frame prompt, because the video prompt is chosen
  // first whenever there are several frames.
  bool screenshot = contains(path, "截圖") || contains(path, "Screenshot") || contains(path, "螢幕快照");
  for (const auto& l : vi.labels) screenshot = screenshot || l == "screenshot";

  std::string hint;
  if (!vi.lines.empty()) {
    hint = recognizedTextLabel(lang);
    const std::size_t n = std::min(vi.lines.size(), kHintLines);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) hint += recognizedLineSeparator(lang);
      hint += vi.lines[i];
    }
  }

  std::string prompt;
  if (multi) {
    prompt = videoRequest(lang, static_cast<int>(frames.size()), seconds);
  } else if (screenshot) {
    prompt = screenshotRequest(lang);
  } else {
    prompt = photoRequest(lang);
  }
  prompt += hint;

  std::vector<const Image*> all;
  for (const auto& f : frames) all.push_back(&f);

  ModelAnswer answer = run(p, all, prompt, lang);
  // A record that fails the language check gets one nudged retry. A second wrong-language record
  // ends in a "wrongLang" fallback, which still carries recognition tags.
  if (answer.record) {
    if (langOK(checkText(*answer.record), lang)) return successResult(*answer.record, vi.labels, vi.lines);
    prompt += langNudge(lang);
    answer = run(p, all, prompt, lang);
    if (answer.record) {
      if (langOK(checkText(*answer.record), lang)) return successResult(*answer.record, vi.labels, vi.lines);
      return fallbackResult("wrongLang", vi.labels, vi.lines);
    }
  }

  // An attempt failed: several frames get one more try with the recognition
  // frame alone, whose answer is taken without a language check.
  const ModelError error = answer.error;
  // Reached when the first call or the nudged retry returned no record; if the nudge was added,
  // `prompt` still carries it here.
  if (multi) {
    ModelAnswer single = run(p, {&recognition}, prompt, lang);
    if (single.record) return successResult(*single.record, vi.labels, vi.lines);
  }
  // The word comes from the multi-frame attempt's error, not from the single-frame one; a platform
  // guardrail kind becomes plain "guardrail".
  return fallbackResult(failureWord(error, /*guardrailKind=*/true), vi.labels, vi.lines);
}

}  // namespace lk::lkdescribe
