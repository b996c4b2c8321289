# Build conventions shared by every package.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Paths relative to the checkout and PCH-tolerant settings, so that a fresh clone in another
  # folder (CI) reuses what an earlier build compiled.
  set(_ombrino_ccache env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ombrino_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ombrino_ccache})
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -fdiagnostics-color=always)
# Asio and Beast are compiled once (platform/asio); fmt is header-only (no static libfmt in Debian).
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_LIB
  FMT_HEADER_ONLY
  TOML_HEADER_ONLY=1
)

if(OMBRINO_SANITIZE)
  # -O0 keeps the sanitizer build fast to compile; coroutine-heavy files are the slow ones.
  # UndefinedBehaviorSanitizer's null and alignment checks are left out: each check site leaves
  # a source-location record that AddressSanitizer pads and describes as a global, four fifths
  # of every test binary's data (a 600 MB binary, 35 GB for the tree, more than a CI machine's
  # free disk). A null dereference still stops the test (AddressSanitizer reports the SEGV with
  # its stack) and x86 loads need no alignment.
  add_compile_options(-O0 -g -fsanitize=address,undefined -fno-sanitize=null,alignment
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # A fixed address and compressed debug sections take about 40% off the rest.
  add_link_options(-fsanitize=address,undefined -fno-sanitize=null,alignment -no-pie -Wl,--compress-debug-sections=zlib)
  set(OMBRINO_STATIC OFF)
elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(OMBRINO_STATIC ON)
else()
  set(OMBRINO_STATIC OFF)
endif()

# Adds every immediate subfolder that has a CMakeLists.txt.
macro(ombrino_add_subdirs)
  file(GLOB _ombrino_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _ombrino_children)
  foreach(_child ${_ombrino_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# ombrino_library(NAME SOURCES a.cc b.cc DEPS x y [PCH <header>...])
# A package library; its public headers are included as "<path from repo root>/header.h".
function(ombrino_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    if(A_PCH)
      target_precompile_headers(${name} PRIVATE ${A_PCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# ombrino_test(NAME SOURCES a_test.cc DEPS x y [LABELS l]) — a GoogleTest binary registered with CTest.
function(ombrino_test name)
  if(NOT OMBRINO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;PCH" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${A_PCH})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "unit;${A_LABELS}"
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST)
endfunction()

# ombrino_bench(NAME SOURCES a.cc DEPS x y) — a Google Benchmark binary (never part of ctest).
function(ombrino_bench name)
  if(NOT OMBRINO_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
