#pragma once
// The two structured records the model answers with, their generation schema
// (with the guide texts) and the strict decode of generated content.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lk::lkdescribe {

enum class RecordType { PhotoCaption, DocCaption };

struct CaptionRecord {
  std::string caption;
  std::vector<std::string> keywords;
};

std::string_view recordName(RecordType t);
std::string_view captionGuide(RecordType t);
std::string_view keywordsGuide(RecordType t);

// JSON schema of the record: an object named after the type with the
// properties caption (string) and keywords (array of strings), in that order,
// each described by its guide text, both required.
nlohmann::ordered_json recordSchema(RecordType t);

// Reads generated content into the record: "caption" as text and "keywords"
// as a list of text. A missing or ill-typed property fails with `why` set.
bool decodeRecord(const nlohmann::json& content, CaptionRecord& out, std::string& why);

}  // namespace lk::lkdescribe
