#pragma once
// Prompt texts of the llama engine: the instructions and the short requests
// for pictures, video frames and documents, in Traditional Chinese, English
// and Japanese.
#include <string>
#include <string_view>

namespace lk::vlm {

enum class Lang { Chinese, English, Japanese };
// By the code's first two characters: "ja" Japanese, "en" English, anything
// else (shorter codes included) Chinese.
Lang pick(std::string_view lang);

// The request for n pictures: the frames text when n > 1, else the photo text.
std::string Ask(std::string_view lang, int n);
std::string Instructions(std::string_view lang);
std::string DocInstructions(std::string_view lang);
std::string DocAsk(std::string_view lang, std::string_view name, std::string_view text);

}  // namespace lk::vlm
