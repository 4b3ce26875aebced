/*
 * Builds the generation schema for the two caption records and checks generated JSON against that
 * shape. recordSchema puts together recordName and the two guide texts, so the guidance given to
 * the model travels inside the schema itself. decodeRecord is the strict reverse step: it accepts
 * an object with a text caption and a list of text keywords, and it writes `out` only once every
 * check has passed.
 */
#include "lkdescribe/caption_record.h"

namespace lk::lkdescribe {

// Any type other than PhotoCaption maps to "DocCaption"; with the enum's two values, that is
// DocCaption itself.
std::string_view recordName(RecordType t) { return t == RecordType::PhotoCaption ? "PhotoCaption" : "DocCaption"; }

std::string_view captionGuide(RecordType t) {
  if (t == RecordType::PhotoCaption) {
    return "One or two sentences about what the photo shows: who (how many people, adults or children; never guess "
           "names), what they are doing, where (the scene), notable objects. Use the language the instructions ask "
           "for.";
  }
  return "One or two short sentences: what kind of document it is and its topic; add who, date or amount if written. "
         "Do not copy the content line by line. Use the language the instructions ask for.";
}

std::string_view keywordsGuide(RecordType t) {
  if (t == RecordType::PhotoCaption) {
    return "5 to 10 search keywords, mostly nouns, in the language the instructions ask for.";
  }
  return "5 to 10 search keywords, the first one is the document type, in the language the instructions ask for.";
}

nlohmann::ordered_json recordSchema(RecordType t) {
  nlohmann::ordered_json caption = {{"type", "string"}, {"description", captionGuide(t)}};
  nlohmann::ordered_json keywords = {
      {"type", "array"}, {"items", {{"type", "string"}}}, {"description", keywordsGuide(t)}};
  // ordered_json keeps insertion order, so the schema lists caption before keywords exactly as
  // added here.
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  props["caption"] = caption;
  props["keywords"] = keywords;
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["title"] = recordName(t);
  s["type"] = "object";
  s["properties"] = props;
  // A schema-following answer therefore always carries both keys that decodeRecord looks for.
  s["required"] = {"caption", "keywords"};
  s["additionalProperties"] = false;
  return s;
}

// Checks run as object, caption present, caption text, keywords present, keywords array, each
// element text; the first failure sets `why` and returns false. Properties beyond these two are
// ignored.
bool decodeRecord(const nlohmann::json& content, CaptionRecord& out, std::string& why) {
  if (!content.is_object()) {
    why = "generated content is not an object";
    return false;
  }
  auto c = content.find("caption");
  if (c == content.end()) {
    why = "missing property caption";
    return false;
  }
  if (!c->is_string()) {
    why = "property caption is not text";
    return false;
  }
  auto k = content.find("keywords");
  if (k == content.end()) {
    why = "missing property keywords";
    return false;
  }
  if (!k->is_array()) {
    why = "property keywords is not a list of text";
    return false;
  }
  // Filled as a local record so that a non-text keyword found midway leaves `out` untouched.
  CaptionRecord r;
  r.caption = c->get<std::string>();
  // An empty list passes: {"caption":"x","keywords":[]} decodes to caption "x" and no keywords.
  for (const auto& e : *k) {
    if (!e.is_string()) {
      why = "property keywords is not a list of text";
      return false;
    }
    r.keywords.push_back(e.get<std::string>());
  }
  out = std::move(r);
  return true;
}

}  // namespace lk::lkdescribe
