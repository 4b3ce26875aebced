# One static library per layer, made of every .cpp in its folder (not recursive),
# minus the *_main.cpp files, which are programs. Subfolders that are layers of
# their own (talvocore/core, connect/backup, ...) are not picked up by the parent.
set(LK_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(LK_WERROR)
  list(APPEND LK_WARNINGS -Werror)
endif()

function(lk_layer name dir)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(lk_${name} STATIC ${srcs})
    target_include_directories(lk_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(lk_${name} PRIVATE ${LK_WARNINGS})
    target_link_libraries(lk_${name} PUBLIC ${L_DEPS})
    if(LK_FUZZ)
      target_compile_options(lk_${name} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    endif()
    # Layer-specific additions (generated sources, extra flags) live beside the code.
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/layer.cmake)
      include(${CMAKE_SOURCE_DIR}/${dir}/layer.cmake)
    endif()
  else()
    add_library(lk_${name} INTERFACE)
    target_include_directories(lk_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(lk_${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

function(lk_program name main lib)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${main} AND NOT LK_FUZZ)
    add_executable(${name} ${CMAKE_SOURCE_DIR}/${main})
    target_compile_options(${name} PRIVATE ${LK_WARNINGS})
    target_link_libraries(${name} PRIVATE ${lib})
  endif()
endfunction()

# tests/<dir>/*.cpp become one GoogleTest executable <name>_tests; files named
# *_main.cpp in tests/fixtures become helper programs for the tests.
function(lk_tests name dir)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_compile_options(${name}_tests PRIVATE ${LK_WARNINGS})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE ${T_LIBS} lk_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    LK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" LK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Tests that build network namespaces (suite names with "Netns") carry the
  # label netns: `ctest -L netns` runs them alone, `-LE netns` leaves them out.
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Netns*"
    PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "*Netns*"
    PROPERTIES TIMEOUT 300 LABELS netns ${T_PROPERTIES})
endfunction()
