/*
 * A backend that is never usable: it reports itself ineligible and without vision, and answers
 * every call with an error instead of text.
 */
#include "lkdescribe/model.h"

namespace lk::lkdescribe {
namespace {

class UnavailableModel final : public LanguageModel {
 public:
  Availability availability() override { return {false, "deviceNotEligible"}; }
  bool hasVision() override { return false; }
  ModelAnswer respond(const ModelCall&) override {
    // No text comes back, only an Other error carrying the same reason.
    return {std::nullopt, {ModelError::Kind::Other, "model unavailable: deviceNotEligible"}};
  }
};

}  // namespace

std::unique_ptr<LanguageModel> unavailableModel() { return std::make_unique<UnavailableModel>(); }

}  // namespace lk::lkdescribe
