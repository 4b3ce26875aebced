#pragma once
// The page and the QR-code script, embedded into the program at build time
// (src/connect/app/page/index.html and the packaged qrcode.js).
#include <string_view>

namespace lk::connect {

std::string_view pageHTML();
std::string_view qrcodeJS();

}  // namespace lk::connect
