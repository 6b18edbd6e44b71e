# Project-wide compile settings, applied per target so that third-party code
# keeps its own flags.

set(OSTREL_SANITIZER_FLAGS "")
if(OSTREL_SANITIZE)
  list(APPEND OSTREL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
       -fno-sanitize-recover=undefined)
  # clang 14 cannot emit the "function" check's prologue data for coroutines
  # ("Cannot represent a difference across sections"); the rest of UBSan stays.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND OSTREL_SANITIZER_FLAGS -fno-sanitize=function)
  endif()
endif()
if(OSTREL_TSAN)
  list(APPEND OSTREL_SANITIZER_FLAGS -fsanitize=thread)
  # Asio's scheduler uses atomic_thread_fence, which GCC warns TSan does not
  # model; the warning is about the library, not a finding.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
endif()
if(OSTREL_FUZZ)
  # The fuzz targets share the sanitizer build: the code is instrumented for
  # coverage as well, and only the targets link libFuzzer's main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT OSTREL_SANITIZE)
    message(FATAL_ERROR "OSTREL_FUZZ needs clang (libFuzzer) and OSTREL_SANITIZE")
  endif()
  list(APPEND OSTREL_SANITIZER_FLAGS -fsanitize=fuzzer-no-link)
endif()
if(OSTREL_SANITIZER_FLAGS)
  add_compile_options(${OSTREL_SANITIZER_FLAGS})
  add_link_options(${OSTREL_SANITIZER_FLAGS})
endif()

# Asio and Beast are compiled once, in one translation unit, instead of in
# every file that uses them.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED)

function(ostrel_warnings target)
  # clang has no -Wshadow=local; its -Wshadow is the nearest (it also covers
  # locals that hide namespace-scope names).
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wnon-virtual-dtor
                                           -Wno-missing-field-initializers
                                           $<IF:$<CXX_COMPILER_ID:GNU>,-Wshadow=local,-Wshadow>)
  # GCC 12 pairs a coroutine frame's sized operator delete with the wrong
  # allocation function when it inlines awaitables at -O2: a false report.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
  if(OSTREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# ostrel_library(name SOURCES...): a static library of one area.
function(ostrel_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  ostrel_warnings(${name})
endfunction()

# ostrel_program(name OUTPUT_NAME SOURCES...): a program written to OSTREL_BIN_DIR.
function(ostrel_program name output)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${output}
                                           RUNTIME_OUTPUT_DIRECTORY ${OSTREL_BIN_DIR})
  ostrel_warnings(${name})
  # The optimised Linux programs keep their debug info in <program>.debug
  # beside them (found through the program's debug link), so that what is
  # installed and updated is the program alone. The Windows package does the
  # same with its own tool.
  if(NOT WIN32 AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT OSTREL_SANITIZER_FLAGS
     AND CMAKE_OBJCOPY)
    add_custom_command(
      TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}>
              $<TARGET_FILE:${name}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${name}>.debug
              $<TARGET_FILE:${name}>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>
      VERBATIM)
  endif()
endfunction()

# ostrel_test(name SOURCES... LIBS ...): one GoogleTest executable per area.
function(ostrel_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT OSTREL_BUILD_TESTS OR NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ostrel_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             OSTREL_BIN_DIR="${OSTREL_BIN_DIR}")
  ostrel_warnings(${name})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # The test list is read when the tests run (under the emulator), not at build time.
    gtest_discover_tests(${name} PROPERTIES TIMEOUT 120 LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60
                         DISCOVERY_MODE PRE_TEST)
  else()
    gtest_discover_tests(${name} PROPERTIES TIMEOUT 120 LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Sources of areas: every .cpp of the given folders (relative to the current
# CMakeLists; the current folder when none is given), tests (*_test.cpp) and
# platform-specific files of other platforms left out.
function(ostrel_area_sources out_src out_test)
  set(dirs ${ARGN})
  if(NOT dirs)
    set(dirs .)
  endif()
  set(all "")
  foreach(dir IN LISTS dirs)
    file(GLOB dir_all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND all ${dir_all})
  endforeach()
  set(src "")
  set(test "")
  foreach(f IN LISTS all)
    if(f MATCHES "_windows(_test)?\\.cpp$" AND NOT WIN32)
    elseif(f MATCHES "_(posix|openssl)(_test)?\\.cpp$" AND WIN32)
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND test ${f})
    else()
      list(APPEND src ${f})
    endif()
  endforeach()
  set(${out_src} ${src} PARENT_SCOPE)
  set(${out_test} ${test} PARENT_SCOPE)
endfunction()
