# Libraries of the Windows build, compiled from Debian's sources at configure
# and build time; nothing of them is kept in the repository.
#   bzip2, TinyXML  from their Debian source packages (apt-get source, which
#                   needs deb-src entries: scripts/setup.sh --windows adds them)
#   LZMA SDK        from the sources lzma-dev installs (as on Linux)
#   GoogleTest      from the sources the googletest package installs
set(KEST_DEBIAN_SOURCES ${CMAKE_BINARY_DIR}/debian-src)

# kest_debian_source(VAR PACKAGE): unpacks a Debian source package (with its
# patches applied) below the build tree once and sets VAR to its folder.
function(kest_debian_source var package)
  file(GLOB found LIST_DIRECTORIES true ${KEST_DEBIAN_SOURCES}/${package}-[0-9]*)
  list(FILTER found EXCLUDE REGEX "\\.(tar\\..*|dsc)$")
  if(NOT found)
    file(MAKE_DIRECTORY ${KEST_DEBIAN_SOURCES})
    message(STATUS "apt-get source ${package}")
    execute_process(COMMAND apt-get source -qq ${package}
                    WORKING_DIRECTORY ${KEST_DEBIAN_SOURCES}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    file(GLOB found LIST_DIRECTORIES true ${KEST_DEBIAN_SOURCES}/${package}-[0-9]*)
    list(FILTER found EXCLUDE REGEX "\\.(tar\\..*|dsc)$")
    if(NOT rc EQUAL 0 OR NOT found)
      message(FATAL_ERROR "apt-get source ${package} failed (run scripts/setup.sh --windows): ${err}")
    endif()
  endif()
  list(GET found 0 dir)
  set(${var} ${dir} PARENT_SCOPE)
endfunction()

kest_debian_source(BZIP2_SRC bzip2)
add_library(bz2_static STATIC
  ${BZIP2_SRC}/blocksort.c ${BZIP2_SRC}/huffman.c ${BZIP2_SRC}/crctable.c ${BZIP2_SRC}/randtable.c
  ${BZIP2_SRC}/compress.c ${BZIP2_SRC}/decompress.c ${BZIP2_SRC}/bzlib.c)
target_include_directories(bz2_static SYSTEM PUBLIC ${BZIP2_SRC})
target_compile_options(bz2_static PRIVATE -w)
add_library(BZip2::BZip2 ALIAS bz2_static)

kest_debian_source(TINYXML_SRC tinyxml)
add_library(tinyxml STATIC
  ${TINYXML_SRC}/tinyxml.cpp ${TINYXML_SRC}/tinystr.cpp ${TINYXML_SRC}/tinyxmlerror.cpp
  ${TINYXML_SRC}/tinyxmlparser.cpp)
target_include_directories(tinyxml SYSTEM PUBLIC ${TINYXML_SRC})
# The same configuration as Debian's libtinyxml.
target_compile_definitions(tinyxml PUBLIC TIXML_USE_STL)
target_compile_options(tinyxml PRIVATE -w)

if(KEST_BUILD_TESTS)
  set(GOOGLETEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources (Debian googletest)")
  if(NOT EXISTS ${GOOGLETEST_SRC}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${GOOGLETEST_SRC}: run scripts/setup.sh --windows")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${GOOGLETEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # The project defines the GTest:: names the tests link against.
  include(GoogleTest)
endif()
