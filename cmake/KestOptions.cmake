# Warnings and sanitizers for every target of the project (not for the
# third-party sources compiled in third_party/).
set(KEST_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wno-unused-parameter)
if(KEST_WERROR)
  list(APPEND KEST_WARNINGS -Werror)
endif()

if(WIN32)
  # <windows.h> without min/max macros and the rarely used parts; the wide
  # (W) functions are named explicitly everywhere.
  add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE _WIN32_WINNT=0x0601)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    # Tests and tools run under Wine, in a prefix of the build tree.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
  endif()
endif()

if(KEST_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzzing build instruments the whole project (libraries included) for
# coverage and checks it with AddressSanitizer and UndefinedBehaviorSanitizer;
# only the fuzz targets link the fuzzer's own main.
if(KEST_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-unknown-warning-option)
  add_link_options(-fsanitize=address,undefined)
endif()

# kest_glob_library(NAME DIR... [DEPS ...]): a static library of every .cpp/.c
# in the given source directories (not below them: platform folders are named
# explicitly), with the public headers of kest.
function(kest_glob_library name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_compile_options(${name} PRIVATE ${KEST_WARNINGS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/kest/include)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/kest/include)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# kest_glob_test(NAME DIR DEPS...): one GoogleTest executable of every .cpp in
# DIR and in its folder of the platform's own tests (DIR/posix or DIR/win32).
function(kest_glob_test name dir)
  if(WIN32)
    set(os win32)
  else()
    set(os posix)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/${os}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${KEST_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${dir})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  # Tests that run the project's programs find them below the build tree.
  target_compile_definitions(${name} PRIVATE KEST_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Listing the tests under Wine takes longer than the default 5 s when the
  # machine is busy.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
endfunction()
