# Windows programs for the tests of the PE resource writer, made with the
# Windows cross toolchain when it is installed: the resource probe with the
# patcher's resource script, and the same probe without any resources. Wine,
# when installed, runs them.
if(NOT TARGET test_patcher)
  return()
endif()

# In the Windows build: the probe and the helper, and the tests of the
# Windows patcher under Wine (they run on the build machine, driving Wine).
if(WIN32)
  add_executable(resprobe ${CMAKE_CURRENT_LIST_DIR}/resprobe.c)
  add_executable(winhelper ${CMAKE_CURRENT_LIST_DIR}/winhelper.c)
  target_link_libraries(winhelper PRIVATE gdi32)
  set_target_properties(resprobe winhelper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  # The Linux mkpatch, for the patchers built on Linux (scripts/test.sh builds it in build/).
  set(KEST_LINUX_MKPATCH ${PROJECT_SOURCE_DIR}/build/tools/mkpatch/mkpatch
      CACHE FILEPATH "The Linux mkpatch the Windows end-to-end test also builds patchers with")
  if(TARGET patcher AND TARGET mkpatch AND TARGET mpk)
    add_dependencies(test_patcher resprobe winhelper)
    add_test(NAME WinePatcher.EndToEnd
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/wine_end_to_end.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
                     ${KEST_LINUX_MKPATCH})
    set_tests_properties(WinePatcher.EndToEnd PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
    find_program(KEST_XVFB Xvfb)
    find_program(KEST_XDOTOOL xdotool)
    # ImageMagick's import takes the screenshots.
    find_program(KEST_IMPORT import)
    if(KEST_XVFB AND KEST_XDOTOOL AND KEST_IMPORT)
      add_test(NAME WinePatcher.Window
               COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/with_display.sh
                       bash ${CMAKE_CURRENT_LIST_DIR}/wine_window.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
      set_tests_properties(WinePatcher.Window PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE SKIP_RETURN_CODE 77
                           LABELS wine-window)
    endif()
  endif()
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
