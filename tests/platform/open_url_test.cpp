// Which addresses may be handed to the desktop's opener.
#include "platform/open_url.h"

#include <gtest/gtest.h>

namespace lk::platform {
namespace {

TEST(OpenURL, OnlyWebAndPageAddresses) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/#i=x", true},
      {"HTTPS://home.example/", true},
      {"lkconnect://app/#link=x", true},
      {"file:///etc/passwd", false},
      {"-http://x", false},
      {"--help", false},
      {"javascript:alert(1)", false},
      {"smb://nas/share", false},
      {"http://x/\nfoo", false},
      {"", false},
  };
  // Only http, https and lkconnect pass, with the scheme matched in any case; a leading dash, an
  // embedded newline or an empty string fails.
  for (const auto& c : cases) EXPECT_EQ(openableURL(c.url), c.ok) << c.url;
  // openURL applies the same rule, so a refused address comes back as a not-ok result.
  EXPECT_FALSE(openURL("file:///etc/passwd").ok());
}

}  // namespace
}  // namespace lk::platform
