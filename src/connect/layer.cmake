# Embeds the page and the QR-code script into lk_connect at build time.
set(LK_QRCODE_JS /usr/share/javascript/qrcode-generator/qrcode.js CACHE FILEPATH
    "QR Code Generator for JavaScript (Debian package node-qrcode-generator)")
if(NOT EXISTS ${LK_QRCODE_JS})
  message(FATAL_ERROR "qrcode.js not found at ${LK_QRCODE_JS}: install node-qrcode-generator")
endif()
set(_lk_page_html ${CMAKE_SOURCE_DIR}/src/connect/page/index.html)
set(_lk_assets_cpp ${CMAKE_BINARY_DIR}/generated/connect/page_assets.cpp)
add_custom_command(
  OUTPUT ${_lk_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_lk_assets_cpp} -DHTML=${_lk_page_html} -DQR=${LK_QRCODE_JS}
          -P ${CMAKE_SOURCE_DIR}/src/connect/embed_assets.cmake
  DEPENDS ${_lk_page_html} ${LK_QRCODE_JS} ${CMAKE_SOURCE_DIR}/src/connect/embed_assets.cmake
  COMMENT "Embedding the page"
  VERBATIM)
target_sources(lk_connect PRIVATE ${_lk_assets_cpp})

# Build settings of the app, compiled into a generated header. Release builds
# set the public key to the one whose private half signs the update lists.
set(LK_APP_VERSION "2026.11.09-370" CACHE STRING "The app's version: date of the version line and build number")
set(LK_UPDATE_BASE "https://updates.larkspan.net/larkspan" CACHE STRING
    "Default update base address (LARKSPAN_UPDATE_BASE replaces it)")
set(LK_UPDATE_PUBLIC_KEY "U6mD37XrIRaHmY2CziOB+0N1L1ws36L1am4qOiAnSTQ=" CACHE STRING
    "Ed25519 public key (standard Base64 of 32 bytes) that verifies the update lists")
set(LK_UPDATE_PLATFORM "app:connect-linux-x64" CACHE STRING "Platform of this build's packages in the update lists")
configure_file(${CMAKE_SOURCE_DIR}/src/connect/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/connect/build_settings.h @ONLY)
target_include_directories(lk_connect PUBLIC ${CMAKE_BINARY_DIR}/generated)

# Unicode for the backup's file paths (NFC) and the descriptions (characters, lower case).
target_link_libraries(lk_connect PRIVATE ICU::uc ICU::data)

# clang 14 cannot emit the browser route's coroutines with UBSan checks in them
# ("Cannot represent a difference across sections"); the fuzz build keeps
# AddressSanitizer and coverage for that file.
if(LK_FUZZ)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/connect/route_proxy.cpp PROPERTIES
                              COMPILE_OPTIONS -fno-sanitize=undefined)
endif()
