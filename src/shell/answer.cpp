/*
 * Packs an answer as a status line, a content-type line and a body, and splits one back.
 * splitAnswer takes a status that is missing, unparseable or not above zero as 200, and an empty
 * content type as text/plain.
 */
#include "shell/shell.h"

#include <charconv>

namespace lk::shell {

std::string packAnswer(int status, std::string_view contentType, std::string_view body) {
  std::string out = std::to_string(status);
  out += '\n';
  out.append(contentType);
  out += '\n';
  out.append(body);
  return out;
}

Answer splitAnswer(std::string_view buffer) {
  Answer a;
  std::size_t nl1 = buffer.find('\n');
  std::string_view statusText = buffer.substr(0, nl1);
  int status = 0;
  auto [p, ec] = std::from_chars(statusText.data(), statusText.data() + statusText.size(), status);
  a.status = (ec == std::errc() && p == statusText.data() + statusText.size() && status > 0) ? status : 200;
  if (nl1 != std::string_view::npos) {
    std::string_view rest = buffer.substr(nl1 + 1);
    std::size_t nl2 = rest.find('\n');
    a.contentType = std::string(rest.substr(0, nl2));
    // The body keeps any further newlines, since only the first two lines are split off.
    if (nl2 != std::string_view::npos) a.body = std::string(rest.substr(nl2 + 1));
  }
  if (a.contentType.empty()) a.contentType = "text/plain";
  return a;
}

}  // namespace lk::shell
