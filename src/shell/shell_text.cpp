/*
 * Picks a display language from a locale tag, looks up the shell's fixed menu and dialog texts in
 * a three-language table indexed by the Text enum, and cuts page addresses into a request target
 * and a fragment. Every function is pure and shares no state.
 */
#include "shell/shell_text.h"

#include <iterator>

namespace lk::shell {

// Only the first two characters are compared, and case-sensitively: "zh-Hant", "zh_TW" and "zh"
// give Chinese, while "ZH", an empty tag or a one-character tag give English.
Lang langFor(std::string_view first) {
  if (first.substr(0, 2) == "zh") return Lang::Chinese;
  if (first.substr(0, 2) == "ja") return Lang::Japanese;
  return Lang::English;
}

const char* text(Lang lang, Text which) {
  struct Row {
    const char* zh;
    const char* en;
    const char* ja;
  };
  static constexpr Row rows[] = {
      {"結束 Larkspan Connect", "Quit Larkspan Connect", "Larkspan Connect を終了"},
      {"編輯", "Edit", "編集"},
      {"還原", "Undo", "取り消す"},
      {"剪下", "Cut", "カット"},
      {"拷貝", "Copy", "コピー"},
      {"貼上", "Paste", "ペースト"},
      {"全選", "Select All", "すべてを選択"},
      {"視窗", "Window", "ウインドウ"},
      {"關閉", "Close", "閉じる"},
      {"縮到 Dock", "Minimize", "しまう"},
      {"Larkspan 連線小幫手", "Larkspan Connect", "Larkspan 接続ヘルパー"},
      {"打開連線小幫手", "Open Larkspan Connect", "接続ヘルパーを開く"},
      {"結束", "Quit", "終了"},
      {"好", "OK", "OK"},
      {"取消", "Cancel", "キャンセル"},
      {"備份這個資料夾", "Back up this folder", "このフォルダをバックアップ"},
      {"選一個要備份到 Larkspan 的資料夾", "Choose a folder to back up to Larkspan",
       "Larkspan にバックアップするフォルダを選んでください"},
  };
  // Rows are found by the enum's value, so they must stay in the enum's order; the assert checks
  // only the count, catching a new enum member without a row but not a reordering.
  static_assert(std::size(rows) == static_cast<std::size_t>(Text::PanelMessage) + 1, "one row per text");
  const Row& r = rows[static_cast<int>(which)];
  return lang == Lang::Chinese ? r.zh : lang == Lang::Japanese ? r.ja : r.en;
}

std::string schemeTarget(std::string_view uri) {
  std::size_t hash = uri.find('#');
  if (hash != std::string_view::npos) uri = uri.substr(0, hash);
  std::size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    std::size_t start = uri.find_first_of("/?", scheme + 3);
    uri = start == std::string_view::npos ? std::string_view() : uri.substr(start);
  }
  std::string out(uri);
  if (out.empty() || out.front() == '?') return "/" + out;
  return out;
}

std::string_view fragmentOf(std::string_view uri) {
  std::size_t hash = uri.find('#');
  return hash == std::string_view::npos ? std::string_view() : uri.substr(hash + 1);
}

}  // namespace lk::shell
