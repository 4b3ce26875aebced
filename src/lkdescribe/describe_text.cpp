/*
 * Describes a document by prompting the model with its file name and the opening of its extracted
 * text, asking for a DocCaption record. A record in the wrong language earns one retry with a
 * language nudge. A model failure on either call ends at once in an {err} result, with no tags,
 * because documents have no recognition step.
 */
#include "lkdescribe/describe.h"
#include "lkdescribe/lang_check.h"
#include "lkdescribe/prompts.h"
#include "lkdescribe/unicode_text.h"

namespace lk::lkdescribe {
namespace {

constexpr std::size_t kExcerptCharacters = 1500;

// guardrailKind is false, so a guardrail kind counts only through its text containing "unsafe" or
// "guardrail".
Result docFailure(const ModelError& e) {
  Result out = Result::object();
  out["err"] = failureWord(e, /*guardrailKind=*/false);
  return out;
}

}  // namespace

Result describeText(Platform& p, const std::string& text, const std::string& name, const std::string& lang) {
  std::string prompt(fileNameLabel(lang));
  prompt += name;
  prompt += excerptLabel(lang);
  // Only the first kExcerptCharacters units, as firstGraphemes counts them, go into the prompt.
  prompt += firstGraphemes(text, kExcerptCharacters);

  ModelCall call{docInstructions(lang), RecordType::DocCaption, prompt, {}};
  ModelAnswer first = p.model->respond(call);
  if (!first.record) return docFailure(first.error);
  if (langOK(checkText(*first.record), lang)) return successResult(*first.record, {}, {});

  const std::string nudged = prompt + std::string(langNudge(lang));
  call.prompt = nudged;
  ModelAnswer second = p.model->respond(call);
  if (!second.record) return docFailure(second.error);
  if (langOK(checkText(*second.record), lang)) return successResult(*second.record, {}, {});
  Result out = Result::object();
  out["err"] = "wrongLang";
  return out;
}

}  // namespace lk::lkdescribe
