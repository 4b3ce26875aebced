/*
 * Maps a language code to one of three languages with pick, then returns fixed prompt text in that
 * language. Each switch ends its Chinese case with break, so the Chinese text after the switch
 * serves both Chinese and every code pick does not recognize. Instructions and DocInstructions
 * return the standing instructions, which ask for a JSON reply with "caption" and "keywords" keys
 * that stay in English in every language. Ask and DocAsk build the per-request text.
 */
#include "vlm/prompts.h"

#include <fmt/format.h>

namespace lk::vlm {

Lang pick(std::string_view lang) {
  // substr clamps to the text length, so codes shorter than two characters do not throw. The match
  // is case-sensitive: "ja-JP" is Japanese, "en_US" is English, and "EN", "zh-TW" or "" fall to
  // Chinese.
  std::string_view two = lang.substr(0, 2);
  if (lang.size() >= 2 && two == "ja") return Lang::Japanese;
  if (lang.size() >= 2 && two == "en") return Lang::English;
  return Lang::Chinese;
}

std::string Ask(std::string_view lang, int n) {
  switch (pick(lang)) {
    case Lang::English:
      // Only n above 1 gets the frames wording; 0 or a negative n gets the single-photo request.
      if (n > 1)
        return fmt::format(
            "These are {} frames, in time order, from a video. Describe what the video shows, where, and what is "
            "happening, and give search keywords.",
            n);
      return "Write a description and search keywords for this photo.";
    case Lang::Japanese:
      if (n > 1)
        return fmt::format(
            "これは動画から時間順に取り出した {} "
            "枚の画面です。動画に何が写っているか、どこで何をしているかを説明し、検索用のキーワードを付けてください。",
            n);
      return "この写真の説明と検索用キーワードを書いてください。";
    case Lang::Chinese:
      // Listing every enumerator and breaking here lets the text below act as the default.
      break;
  }
  if (n > 1)
    return fmt::format("這是一段影片依時間順序的 {} 個畫面。說明影片拍了什麼、在哪裡、在做什麼，並給搜尋關鍵字。", n);
  return "幫這張照片寫說明和搜尋關鍵字。";
}

std::string Instructions(std::string_view lang) {
  switch (pick(lang)) {
    case Lang::English:
      // The JSON example gives the reply's shape; the values are descriptions of the expected
      // content, not sample data.
      return "You write short descriptions of pictures in a family photo album so they can be found later by text "
             "search. Only describe what is clearly visible; if the number of people or what they are doing is "
             "unclear, leave it out. Never guess names or use guesses like \"family\". For a screenshot, say what "
             "kind of screen it is (an app, website, chat, ticket, map…) and its main content. Clear text in the "
             "picture (shop names, place names, titles) can go into the keywords. Write the description and "
             "keywords in English. Reply with JSON only: {\"caption\": \"one or two sentences\", \"keywords\": [\"5 "
             "to 10 noun keywords\"]}";
    case Lang::Japanese:
      // Unlike the other two languages, this text also forbids replying in Chinese or Korean.
      return "あなたは家族のアルバムにある画像に短い説明を書き、あとで文字検索で見つけられるようにします。"
             "はっきり見えるものだけを書いてください。人数や何をしているかがはっきりしないときは書かないでください。"
             "名前を推測したり、「家族」のような推測の呼び方を使ったりしないでください。"
             "スクリーンショットなら、どんな画面か（アプリ、ウェブサイト、チャット、チケット、地図…）と主な内容を書いてください。"
             "画像の中のはっきりした文字（店名、地名、タイトル）はキーワードに入れてかまいません。"
             "説明とキーワードは必ず日本語で書き、中国語や韓国語では書かないでください。"
             "JSON だけで答えてください：{\"caption\": \"1〜2 文の説明\", \"keywords\": [\"名詞のキーワード 5〜10 "
             "個\"]}";
    case Lang::Chinese:
      break;
  }
  return "你幫相簿裡的圖片寫簡短說明，讓人之後用文字搜尋得到。只寫圖裡清楚看得到的東西；人數、動作看不清楚就不要寫，"
         "不要猜人名，不要用「家人」這種猜測的稱呼。如果是螢幕截圖，說明是什麼畫面（哪一類 "
         "App、網站、聊天、票券、地圖⋯）和主要內容。圖裡有清楚的文字（店名、地名、標題）可以放進關鍵字。"
         "說明和關鍵字都用繁體中文（台灣用語）。只回 JSON：{\"caption\": \"一到兩句說明\", \"keywords\": [\"5 到 10 "
         "個名詞關鍵字\"]}";
}

std::string DocInstructions(std::string_view lang) {
  switch (pick(lang)) {
    case Lang::English:
      // Document instructions differ from picture ones: the first keyword must be the document
      // type, and ID numbers, account numbers and passwords must never appear.
      return "You write short descriptions of a family's documents so they can be found later by text search. Say "
             "what kind of document it is (contract, invoice, receipt, report, meeting notes, resume, manual, "
             "letter, application form, spreadsheet, slides…) and what it is about; add who, date, amount or "
             "deadline if written. Only write what is in the text; never write ID numbers, account numbers or "
             "passwords. Write the description and keywords in English. Reply with JSON only: {\"caption\": \"one "
             "or two sentences\", \"keywords\": [\"5 to 10 keywords, the first is the document type\"]}";
    case Lang::Japanese:
      return "あなたは家族の文書に短い説明を書き、あとで文字検索で見つけられるようにします。"
             "どんな種類の文書か（契約書、請求書、領収書、報告書、議事録、履歴書、説明書、手紙、申請書、表計算、スライド…）と"
             "何についての文書かを書き、書かれていれば相手、日付、金額、期限も加えてください。"
             "本文にあることだけを書き、ID 番号、口座番号、パスワードは決して書かないでください。"
             "説明とキーワードは必ず日本語で書き、中国語や韓国語では書かないでください。"
             "JSON だけで答えてください：{\"caption\": \"1〜2 文の説明\", \"keywords\": [\"キーワード 5〜10 "
             "個、最初は文書の種類\"]}";
    case Lang::Chinese:
      break;
  }
  return "你幫家裡的文件寫簡短說明，讓人之後用文字搜尋得到。說明這是什麼文件（合約、發票、收據、報告、會議紀錄、履歷、"
         "說明書、信件、申請表、表格、簡報⋯）、內容在講什麼，有寫的話加上對象、日期、金額或期限。只寫內文裡有的，不要寫出"
         "身分證字號、帳號或密碼。說明和關鍵字都用繁體中文（台灣用語）。只回 JSON：{\"caption\": \"一到兩句說明\", "
         "\"keywords\": [\"5 到 10 個關鍵字，第一個是文件類型\"]}";
}

std::string DocAsk(std::string_view lang, std::string_view name, std::string_view text) {
  switch (pick(lang)) {
    case Lang::English:
      // Name and text are joined verbatim, with no escaping or length cut here.
      return "File name: " + std::string(name) + "\nBeginning of the text:\n" + std::string(text);
    case Lang::Japanese:
      return "ファイル名：" + std::string(name) + "\n本文の冒頭：\n" + std::string(text);
    case Lang::Chinese:
      break;
  }
  return "文件名稱：" + std::string(name) + "\n內容開頭：\n" + std::string(text);
}

}  // namespace lk::vlm
