# Embeds the page and the QR-code script into lk_connect_app at build time.
set(LK_QRCODE_JS /usr/share/javascript/qrcode-generator/qrcode.js CACHE FILEPATH
    "QR Code Generator for JavaScript (Debian package node-qrcode-generator)")
if(NOT EXISTS ${LK_QRCODE_JS})
  message(FATAL_ERROR "qrcode.js not found at ${LK_QRCODE_JS}: install node-qrcode-generator")
endif()
set(_lk_page_html ${CMAKE_SOURCE_DIR}/src/connect/app/page/index.html)
set(_lk_assets_dir ${CMAKE_BINARY_DIR}/generated/connect/app)
set(_lk_assets_cpp ${_lk_assets_dir}/page_assets.cpp)
add_custom_command(
  OUTPUT ${_lk_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_lk_assets_dir}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_lk_assets_cpp} -DHTML=${_lk_page_html} -DQR=${LK_QRCODE_JS}
          -P ${CMAKE_SOURCE_DIR}/src/connect/app/embed_assets.cmake
  DEPENDS ${_lk_page_html} ${LK_QRCODE_JS} ${CMAKE_SOURCE_DIR}/src/connect/app/embed_assets.cmake
  COMMENT "Embedding the page"
  VERBATIM)
target_sources(lk_connect_app PRIVATE ${_lk_assets_cpp})
