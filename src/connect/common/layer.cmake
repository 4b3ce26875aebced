# Build settings of the app, compiled into a generated header. Release builds
# set the public key to the one whose private half signs the update lists.
set(LK_APP_VERSION "2026.11.09-370" CACHE STRING "The app's version: date of the version line and build number")
set(LK_UPDATE_BASE "https://updates.larkspan.net/larkspan" CACHE STRING
    "Default update base address (LARKSPAN_UPDATE_BASE replaces it)")
set(LK_UPDATE_PUBLIC_KEY "U6mD37XrIRaHmY2CziOB+0N1L1ws36L1am4qOiAnSTQ=" CACHE STRING
    "Ed25519 public key (standard Base64 of 32 bytes) that verifies the update lists")
set(LK_UPDATE_PLATFORM "app:connect-linux-x64" CACHE STRING "Platform of this build's packages in the update lists")
configure_file(${CMAKE_SOURCE_DIR}/src/connect/common/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/connect/common/build_settings.h @ONLY)
target_include_directories(lk_connect_common PUBLIC ${CMAKE_BINARY_DIR}/generated)
