# Only the multi-buffer file knows whether the build links the library
# (LK_AESGCM in cmake/LkDeps.cmake); the rest of the layer compiles the same
# either way.
if(NOT LK_AESGCM_IPSECMB)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/quic/gcm_ipsecmb.cpp TARGET_DIRECTORY lk_quic
                              PROPERTIES COMPILE_DEFINITIONS LK_AESGCM_OPENSSL=1)
endif()
