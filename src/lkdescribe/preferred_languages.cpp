/*
 * Turns locale environment variables into language tags: LANGUAGE's colon-separated list wins when
 * it yields any tag, else the first non-empty of LC_ALL, LC_MESSAGES and LANG gives at most one.
 */
#include "lkdescribe/preferred_languages.h"

#include <cstdlib>
#include <string_view>

namespace lk::lkdescribe {
namespace {

// "en_US.UTF-8@euro" -> "en-US"; "C" and "POSIX" name no language.
std::string toTag(std::string_view locale) {
  // Cutting the codeset and modifier first makes "C.UTF-8" reduce to "C", which is then dropped.
  std::size_t cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace

std::vector<std::string> preferredLanguagesFrom(const char* language, const char* lcAll, const char* lcMessages,
                                                const char* lang) {
  std::vector<std::string> out;
  if (language && *language) {
    std::string_view list(language);
    while (!list.empty()) {
      std::size_t colon = list.find(':');
      std::string tag = toTag(list.substr(0, colon));
      if (!tag.empty()) out.push_back(std::move(tag));
      // An empty entry, as in "ja::en", gives an empty tag and is skipped.
      list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    if (!out.empty()) return out;
  }
  // A variable that is set but names C or POSIX still ends the search with no tag, so a later
  // variable is not consulted.
  for (const char* v : {lcAll, lcMessages, lang}) {
    if (v && *v) {
      std::string tag = toTag(v);
      if (!tag.empty()) out.push_back(std::move(tag));
      break;  // the first one set decides, as for the C library
    }
  }
  return out;
}

std::vector<std::string> preferredLanguages() {
  return preferredLanguagesFrom(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                std::getenv("LANG"));
}

}  // namespace lk::lkdescribe
