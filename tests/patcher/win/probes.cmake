# Windows programs for the tests of the PE resource writer, made with the
# Windows cross toolchain when it is installed: the resource probe with the
# patcher's resource script, and the same probe without any resources. Wine,
# when installed, runs them.
if(WIN32 OR NOT TARGET test_patcher)
  return()
endif()
find_program(KEST_MINGW_CC NAMES x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc)
find_program(KEST_MINGW_WINDRES NAMES x86_64-w64-mingw32-windres)
find_program(KEST_WINE NAMES wine64 wine)
if(NOT KEST_MINGW_CC OR NOT KEST_MINGW_WINDRES)
  message(STATUS "No Windows cross toolchain: the PE resource tests are skipped")
  return()
endif()

set(_res ${PROJECT_SOURCE_DIR}/patcher/win32/res)
set(_probe_dir ${CMAKE_CURRENT_BINARY_DIR}/pe-probe)
set(_probe_src ${CMAKE_CURRENT_LIST_DIR}/resprobe.c)
add_custom_command(
  OUTPUT ${_probe_dir}/resprobe.exe ${_probe_dir}/resprobe_bare.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_probe_dir}
  COMMAND ${KEST_MINGW_WINDRES} -I${_res} ${_res}/patcher.rc -O coff -o ${_probe_dir}/patcher_res.o
  COMMAND ${KEST_MINGW_CC} -O1 -o ${_probe_dir}/resprobe.exe ${_probe_src} ${_probe_dir}/patcher_res.o
  COMMAND ${KEST_MINGW_CC} -O1 -s -o ${_probe_dir}/resprobe_bare.exe ${_probe_src}
  DEPENDS ${_probe_src} ${_res}/patcher.rc ${_res}/resource.h ${_res}/patcher.ico ${_res}/patcher.manifest
  COMMENT "Building the PE resource probes"
  VERBATIM)
add_custom_target(pe_probes DEPENDS ${_probe_dir}/resprobe.exe ${_probe_dir}/resprobe_bare.exe)
add_dependencies(test_patcher pe_probes)
target_compile_definitions(test_patcher PRIVATE
  KEST_TEST_PE_PROBE="${_probe_dir}/resprobe.exe" KEST_TEST_PE_BARE="${_probe_dir}/resprobe_bare.exe")
if(KEST_WINE)
  target_compile_definitions(test_patcher PRIVATE KEST_TEST_WINE="${KEST_WINE}")
endif()
