# clang 14 cannot emit the browser route's coroutines with UBSan checks in them
# ("Cannot represent a difference across sections"); the fuzz build keeps
# AddressSanitizer and coverage for that file.
if(LK_FUZZ)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/connect/route/proxy.cpp PROPERTIES
                              COMPILE_OPTIONS -fno-sanitize=undefined)
endif()
