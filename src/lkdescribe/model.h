#pragma once
// The language model as the describer uses it: availability, the vision
// capability, and one guided-generation call per fresh session.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lkdescribe/caption_record.h"
#include "lkdescribe/image.h"

namespace lk::lkdescribe {

struct Availability {
  bool available = false;
  std::string reason;  // the unavailability reason's case name, e.g. "deviceNotEligible"
};

struct ModelError {
  enum class Kind { Other, GuardrailViolation };
  Kind kind = Kind::Other;
  std::string text;  // the error's text form
};

// One call: a new session with these instructions, default generation
// options, the record's schema included in the prompt, and the images attached
// after the prompt text in order.
struct ModelCall {
  std::string_view instructions;
  RecordType type = RecordType::PhotoCaption;
  std::string_view prompt;
  std::vector<const Image*> images;
};

struct ModelAnswer {
  std::optional<CaptionRecord> record;  // set on success
  ModelError error;                     // meaningful when record is empty
};

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  virtual Availability availability() = 0;
  virtual bool hasVision() = 0;
  virtual ModelAnswer respond(const ModelCall& call) = 0;
};

// The backend that is never available ("deviceNotEligible").
std::unique_ptr<LanguageModel> unavailableModel();

}  // namespace lk::lkdescribe
