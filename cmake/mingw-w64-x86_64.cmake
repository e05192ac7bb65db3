# Cross-build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads
# flavour, for std::thread). Tests run under Wine through the emulator that
# scripts/test.sh --windows hands over as KEST_WINE_RUNNER.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry the toolchain's runtime (libstdc++, libgcc, winpthread), so
# nothing has to sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
