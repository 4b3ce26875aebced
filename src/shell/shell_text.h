#pragma once
// The shell's own texts in Traditional Chinese, English and Japanese, and
// the small pure rules of the window's page requests.
#include <string>
#include <string_view>

namespace lk::shell {

enum class Lang { Chinese, English, Japanese };

// By the user's first preferred language: beginning "zh" Chinese, "ja"
// Japanese, anything else (or none) English.
Lang langFor(std::string_view firstPreferred);

enum class Text {
  Quit,          // application menu: quits
  EditMenu,      // main menu title
  Undo,          // Edit items
  Cut,
  Copy,
  Paste,
  SelectAll,
  WindowMenu,    // main menu title
  Close,         // Window items
  Minimize,
  TrayTooltip,   // status item tooltip
  TrayOpen,      // status menu: opens the window
  TrayQuit,      // status menu: quits
  OK,            // alert and confirm button
  Cancel,        // confirm second button
  PanelButton,   // folder panel accept button
  PanelMessage,  // folder panel title
};
const char* text(Lang lang, Text which);

// The request target of a page address: the percent-encoded path ("/" when
// empty), then "?" and the query when there is one; the fragment is dropped.
std::string schemeTarget(std::string_view uri);

// The fragment of an address, empty when it has none.
std::string_view fragmentOf(std::string_view uri);

}  // namespace lk::shell
