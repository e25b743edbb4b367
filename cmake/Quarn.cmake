# Project-wide build helpers: warning set for our own code, tests, fuzzers, FlatBuffers schemas.

if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=${QUARN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUARN_SANITIZE})
endif()

# Fuzz builds instrument every library for coverage; only the fuzz targets get the libFuzzer main.
if(QUARN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link
    -fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/tests/fuzz/coverage_ignore.txt)
endif()

# The card's toolchain frees with sizes; clang needs telling.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>)
endif()

set(QUARN_WARNINGS -Wall -Wextra -Werror -Wformat=2)

# Our own targets get the full warning set; third-party sources do not.
function(quarn_target target)
  target_compile_options(${target} PRIVATE ${QUARN_WARNINGS})
endfunction()

# quarn_add_library(name SOURCES ... [PUBLIC_INCLUDE dir...] [LINK lib...] [PRIVATE_LINK lib...])
# LINK: libraries whose API this one's headers expose (their include paths reach the users);
# PRIVATE_LINK: libraries only its sources use (linked, but their headers stay out of the users'
# reach), the way the board support and the kernel use the simulated board.
function(quarn_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_INCLUDE;LINK;PRIVATE_LINK" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  quarn_target(${name})
  if(ARG_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDE})
  endif()
  if(ARG_LINK)
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  endif()
  if(ARG_PRIVATE_LINK)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_LINK})
  endif()
endfunction()

# Tests and benchmarks see the whole tree: the simulated board and its hooks, shared fixtures as
# "support/...".
function(quarn_board_user target)
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${target} PRIVATE sim platform_hooks)
endfunction()

# quarn_add_gtest(name SOURCES ... [LINK lib...] [LABELS label...])  (ctest -L tsan finds "board-tsan")
# One test executable; every TEST() in it becomes a CTest test.
function(quarn_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quarn_target(${name})
  quarn_board_user(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gmock GTest::gtest_main)
  # Discovered tests take a single label (a list does not survive the discovery script), so several
  # labels are joined into one, e.g. "board-tsan"; ctest -L matches a label by regular expression.
  list(JOIN ARG_LABELS "-" label)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${label}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# quarn_add_fuzzer(name SOURCES ... [LINK lib...]): a libFuzzer target, built with QUARN_FUZZ=ON.
function(quarn_add_fuzzer name)
  if(NOT QUARN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quarn_target(${name})
  quarn_board_user(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY QUARN_FUZZERS "$<TARGET_FILE:${name}>")
endfunction()

find_program(QUARN_FLATC flatc REQUIRED)

# quarn_flatbuffers(target schema.fbs ...): generates <schema>_generated.h at build time
# into the target's binary directory and puts that directory on the target's include path.
function(quarn_flatbuffers target)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(headers)
  foreach(schema ${ARGN})
    get_filename_component(abs "${schema}" ABSOLUTE)
    get_filename_component(stem "${schema}" NAME_WE)
    set(header "${out_dir}/${stem}_generated.h")
    add_custom_command(OUTPUT "${header}"
      COMMAND ${QUARN_FLATC} --cpp --scoped-enums -o "${out_dir}" "${abs}"
      DEPENDS "${abs}"
      COMMENT "flatc ${stem}.fbs")
    list(APPEND headers "${header}")
  endforeach()
  target_sources(${target} PRIVATE ${headers})
  target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, in name order.
function(quarn_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child ${children})
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
