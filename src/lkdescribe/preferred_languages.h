#pragma once
// The user's preferred languages from the platform's locale settings, as
// language tags such as "en-US".
#include <string>
#include <vector>

namespace lk::lkdescribe {

// From the values of LANGUAGE (a colon-separated list) and, failing that, the
// first set of LC_ALL, LC_MESSAGES and LANG. Pure, for tests.
std::vector<std::string> preferredLanguagesFrom(const char* language, const char* lcAll, const char* lcMessages,
                                                const char* lang);

// The same, read from this process's locale settings.
std::vector<std::string> preferredLanguages();

}  // namespace lk::lkdescribe
