# Every dependency comes from Debian's packages (see .ci/packages.txt).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
# AES-GCM packet protection: the multi-buffer library where it is found
# (Debian packages it for amd64 alone; no pkg-config file), else OpenSSL.
set(LK_AESGCM auto CACHE STRING "AES-GCM of QUIC packets: auto (ipsecmb when found), ipsecmb or openssl")
set_property(CACHE LK_AESGCM PROPERTY STRINGS auto ipsecmb openssl)
if(NOT LK_AESGCM MATCHES "^(auto|ipsecmb|openssl)$")
  message(FATAL_ERROR "LK_AESGCM is auto, ipsecmb or openssl, not '${LK_AESGCM}'")
endif()
set(LK_AESGCM_IPSECMB OFF)
if(NOT LK_AESGCM STREQUAL "openssl")
  find_path(IPSEC_MB_INCLUDE intel-ipsec-mb.h)
  find_library(IPSEC_MB_LIBRARY IPSec_MB)
  if(IPSEC_MB_INCLUDE AND IPSEC_MB_LIBRARY)
    set(LK_AESGCM_IPSECMB ON)
    add_library(IpsecMb::IpsecMb UNKNOWN IMPORTED)
    set_target_properties(IpsecMb::IpsecMb PROPERTIES IMPORTED_LOCATION "${IPSEC_MB_LIBRARY}"
                          INTERFACE_INCLUDE_DIRECTORIES "${IPSEC_MB_INCLUDE}")
  elseif(LK_AESGCM STREQUAL "ipsecmb")
    message(FATAL_ERROR "LK_AESGCM=ipsecmb, but the multi-buffer library (libipsec-mb-dev) is not found")
  endif()
endif()
if(LK_AESGCM_IPSECMB)
  message(STATUS "AES-GCM of QUIC packets: multi-buffer library")
else()
  message(STATUS "AES-GCM of QUIC packets: OpenSSL")
endif()
find_package(Protobuf REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(libzip REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
# Camera raw photos; the reentrant build, as describing may run on any thread.
pkg_check_modules(LIBRAW REQUIRED IMPORTED_TARGET libraw_r)
pkg_check_modules(GTKWEB REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

add_library(lk_deps_base INTERFACE)
target_link_libraries(lk_deps_base INTERFACE fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)

add_library(lk_deps_p2p INTERFACE)
target_link_libraries(lk_deps_p2p INTERFACE OpenSSL::Crypto protobuf::libprotobuf-lite)

add_library(lk_deps_quic INTERFACE)
target_link_libraries(lk_deps_quic INTERFACE OpenSSL::Crypto PkgConfig::GNUTLS)
if(LK_AESGCM_IPSECMB)
  target_link_libraries(lk_deps_quic INTERFACE IpsecMb::IpsecMb)
endif()

add_library(lk_deps_http INTERFACE)
target_link_libraries(lk_deps_http INTERFACE Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto libzip::zip)
target_compile_definitions(lk_deps_http INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

add_library(lk_deps_platform INTERFACE)
target_link_libraries(lk_deps_platform INTERFACE PkgConfig::GIO)

# The desktop shell (window, web view, status icon); only the program links it.
add_library(lk_deps_gtk INTERFACE)
target_link_libraries(lk_deps_gtk INTERFACE PkgConfig::GTKWEB PkgConfig::GIO)

add_library(lk_deps_describe INTERFACE)
target_link_libraries(lk_deps_describe INTERFACE PkgConfig::TESSERACT PkgConfig::FFMPEG PkgConfig::VIPS
  PkgConfig::LIBRAW ICU::uc ICU::i18n ICU::data Boost::headers OpenSSL::Crypto)

# Pictures for the llama engine: decoded, shrunk and encoded again.
add_library(lk_deps_image INTERFACE)
target_link_libraries(lk_deps_image INTERFACE JPEG::JPEG PNG::PNG)
