// Pasted texts and links: finding the link, reading an invite.
#include <cstdint>
#include <string>

#include "connect/link/join.h"
#include "connect/link/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lk::connect;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string link = findLink(text);
  if (!link.empty()) {
    // rfind at position 0 is a prefix test: a found link must begin with the scheme.
    if (link.rfind("larkspan://", 0) != 0) __builtin_trap();
    if (link.find_first_of(" \t\r\n\"'<>") != std::string::npos) __builtin_trap();
  }
  Invite inv;
  std::string word = parseInvite(text, inv);
  // Success is the empty word, and then both invite fields must be filled; any failure is one of
  // the two known words.
  if (word != "" && word != "badLink" && word != "needInvite") __builtin_trap();
  if (word.empty() && (inv.i.empty() || inv.u.empty())) __builtin_trap();
  (void)nameFor(text);
  (void)pathEscape(text);
  return 0;
}
