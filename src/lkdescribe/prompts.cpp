/*
 * Holds the fixed prompt texts in Chinese, English and Japanese and returns the one matching a
 * language code; only videoRequest builds its text at run time, from the frame count and the
 * length. The returned views point at string literals, so they stay valid for the whole program.
 */
#include "lkdescribe/prompts.h"

namespace lk::lkdescribe {

std::string_view pick(std::string_view lang, std::string_view zh, std::string_view en, std::string_view ja) {
  // Japanese is tested first; any code not starting with "ja" or "en", including an empty one or
  // "EN", gets Chinese.
  if (lang.starts_with("ja")) return ja;
  if (lang.starts_with("en")) return en;
  return zh;
}

std::string_view instructions(std::string_view lang) {
  // Each language's text names its own output language for the description and keywords; the
  // Japanese one also rules out Chinese and Korean.
  return pick(lang,
              "你為相簿裡的照片寫簡短說明，方便之後用文字搜尋找到。"
              "只寫照片裡清楚看得到的東西：人數或在做什麼看不清楚時就不要寫，不要猜名字，也不要用「家人」這類猜測的稱呼。"
              "說明和關鍵字都用繁體中文（台灣用語）寫。",
              "You write short descriptions of pictures in a family photo album so they can be found later by text "
              "search. Only describe what is clearly visible; if the number of people or what they are doing is "
              "unclear, leave it out. Never guess names or use guesses like \"family\". Write the description and "
              "keywords in English.",
              "家族のアルバムの写真に、あとで文字検索で見つけられるよう短い説明を付けます。"
              "はっきり写っていることだけを書き、人数や何をしているかがはっきりしないときは書かないでください。"
              "人の名前や「家族」のような推測の呼び方は使わないでください。"
              "説明とキーワードは必ず日本語（ひらがな・カタカナ・漢字）で書き、中国語や韓国語は使わないでください。");
}

std::string_view docInstructions(std::string_view lang) {
  return pick(lang,
              "你為家中的文件寫簡短說明，方便之後用文字搜尋找到。"
              "說明這是哪一類文件（合約、發票、收據、報告、會議記錄、履歷、說明書、信件、申請書、表格、簡報…）以及內容在講什麼。"
              "只寫文字裡有的內容，絕對不要寫身分證字號、帳號或密碼。"
              "說明和關鍵字都用繁體中文（台灣用語）寫。",
              "You write short descriptions of a family's documents so they can be found later by text search. Say "
              "what kind of document it is (contract, invoice, receipt, report, meeting notes, resume, manual, letter, "
              "application form, spreadsheet, slides\u2026) and what it is about. Only write what is in the text; never "
              "write ID numbers, account numbers or passwords. Write the description and keywords in English.",
              "家族の書類に、あとで文字検索で見つけられるよう短い説明を付けます。"
              "どんな種類の書類か（契約書、請求書、領収書、報告書、議事録、履歴書、マニュアル、手紙、申請書、表、スライドなど）と、"
              "何についての書類かを説明してください。"
              "本文に書かれていることだけを書き、ID番号・口座番号・パスワードは書かないでください。"
              "説明とキーワードは必ず日本語で書き、中国語や韓国語は使わないでください。");
}

std::string_view photoRequest(std::string_view lang) {
  return pick(lang, "幫這張照片寫說明和搜尋關鍵字。", "Write a description and search keywords for this photo.",
              "この写真の説明と検索用キーワードを書いてください。");
}

std::string_view screenshotRequest(std::string_view lang) {
  return pick(lang,
              "這是一張螢幕截圖。說明這是什麼畫面（哪一種 App、網站、聊天、票券、地圖…）和主要內容。"
              "截圖裡沒有真的人，所以不要寫幾個人在做什麼。",
              "This is a screenshot. Say what kind of screen it is (an app, website, chat, ticket, map\u2026) and its "
              "main content. There are no real people in a screenshot, so do not describe people doing things.",
              "これはスクリーンショットです。どんな画面か（アプリ、サイト、チャット、チケット、地図など）と主な内容を説明してください。"
              "スクリーンショットには実際の人は写っていないので、人が何かをしている様子は書かないでください。");
}

// Example: lang "en", 3 frames, 12 seconds gives "These are 3 frames, in time order, from a
// 12-second video. ..."; with 0 seconds the length phrase is left out, giving "from a video".
std::string videoRequest(std::string_view lang, int frames, long long seconds) {
  const std::string n = std::to_string(frames);
  // Below one second, including 0 for an unknown length, no length is written.
  const bool hasLength = seconds >= 1;
  const std::string d = std::to_string(seconds);
  std::string out;
  // The branches use the same prefix tests as pick, so the video text agrees with the other texts
  // chosen for the same code.
  if (lang.starts_with("ja")) {
    out = "これは";
    if (hasLength) out += " " + d + " 秒の";
    out += "動画から時間順に取り出した " + n +
           " 枚の画面です。動画に何が写っているか、どこで何をしているかを説明し、検索用のキーワードを付けてください。";
  } else if (lang.starts_with("en")) {
    out = "These are " + n + " frames, in time order, from a";
    if (hasLength) out += " " + d + "-second";
    out += " video. Describe what the video shows, where, and what is happening, and give search keywords.";
  } else {
    out = "這是一段";
    if (hasLength) out += " " + d + " 秒";
    out += "影片依時間順序的 " + n + " 個畫面。說明影片拍了什麼、在哪裡、在做什麼，並給搜尋關鍵字。";
  }
  return out;
}

std::string_view recognizedTextLabel(std::string_view lang) {
  // A label that starts with a line feed puts what follows it on a new line when it is appended to
  // earlier text.
  return pick(lang, "\n圖裡辨識到的文字（可能有錯字，只參考）：",
              "\nText recognized in the picture (may contain errors, for reference only): ",
              "\n画像の中で認識された文字（誤りがあるかもしれません。参考のみ）：");
}

// Chinese and Japanese join lines with the ideographic comma, English with a comma and a space.
std::string_view recognizedLineSeparator(std::string_view lang) { return pick(lang, "、", ", ", "、"); }

// Unlike the other labels, this one starts without a line feed.
std::string_view fileNameLabel(std::string_view lang) { return pick(lang, "文件名稱：", "File name: ", "ファイル名："); }

std::string_view excerptLabel(std::string_view lang) {
  return pick(lang, "\n內容開頭：\n", "\nBeginning of the text:\n", "\n本文の冒頭：\n");
}

}  // namespace lk::lkdescribe
