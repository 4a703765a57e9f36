# CMake toolchain file: cross-compile for Windows x86_64 with Debian's
# mingw-w64 (posix threading flavour) and run target programs under Wine.
#
# Debian packages: g++-mingw-w64-x86-64-posix, wine, wine64
# (scripts/windows-deps.sh installs them and builds RE2 + GoogleTest).
#
# Usage:
#   cmake -S . -B build-win -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/mingw-w64-x86_64.cmake \
#         -DSCX_WIN_DEPS=$PWD/build-win/deps
#
# Variables (cache variable, or environment variable of the same name):
#   SCX_WIN_DEPS     install prefix holding the cross-built RE2/GoogleTest
#                    (default: <repo>/build-win/deps when it exists)
#   SCX_WINEPREFIX   Wine prefix used by the test emulator (optional; the
#                    default is chosen by scripts/wine-run)
#   SCX_MINGW_SUFFIX compiler name suffix, default "-posix"
#   SCX_WINE_INIT    ON (default): create/start the Wine prefix at configure
#                    time so that the first test run is not slowed down

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SCX_MINGW_TRIPLE x86_64-w64-mingw32)

# try_compile() projects re-read this file; hand them our settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     SCX_WIN_DEPS SCX_WINEPREFIX SCX_MINGW_SUFFIX SCX_WINE_INIT)

if(NOT DEFINED SCX_MINGW_SUFFIX)
  if(DEFINED ENV{SCX_MINGW_SUFFIX})
    set(SCX_MINGW_SUFFIX "$ENV{SCX_MINGW_SUFFIX}")
  else()
    set(SCX_MINGW_SUFFIX "-posix")
  endif()
endif()

# --- compilers -------------------------------------------------------------
find_program(SCX_MINGW_GCC ${SCX_MINGW_TRIPLE}-gcc${SCX_MINGW_SUFFIX})
find_program(SCX_MINGW_GXX ${SCX_MINGW_TRIPLE}-g++${SCX_MINGW_SUFFIX})
if(NOT SCX_MINGW_GCC OR NOT SCX_MINGW_GXX)
  message(FATAL_ERROR
    "${SCX_MINGW_TRIPLE}-g++${SCX_MINGW_SUFFIX} not found. "
    "Install it with: apt-get install g++-mingw-w64-x86-64-posix "
    "(or run scripts/windows-deps.sh).")
endif()
set(CMAKE_C_COMPILER   "${SCX_MINGW_GCC}")
set(CMAKE_CXX_COMPILER "${SCX_MINGW_GXX}")

find_program(SCX_MINGW_WINDRES ${SCX_MINGW_TRIPLE}-windres)
if(SCX_MINGW_WINDRES)
  set(CMAKE_RC_COMPILER "${SCX_MINGW_WINDRES}")
endif()
# The gcc-ar/gcc-ranlib wrappers also understand LTO objects.
find_program(SCX_MINGW_AR ${SCX_MINGW_TRIPLE}-gcc-ar${SCX_MINGW_SUFFIX})
find_program(SCX_MINGW_RANLIB ${SCX_MINGW_TRIPLE}-gcc-ranlib${SCX_MINGW_SUFFIX})
if(SCX_MINGW_AR AND SCX_MINGW_RANLIB)
  set(CMAKE_AR "${SCX_MINGW_AR}" CACHE FILEPATH "Archiver")
  set(CMAKE_RANLIB "${SCX_MINGW_RANLIB}" CACHE FILEPATH "Ranlib")
endif()

# --- static runtime: no libgcc/libstdc++/libwinpthread DLLs next to the .exe
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
# Prefer static archives: find_library(re2) must pick libre2.a, never an
# import library (*.dll.a).
set(CMAKE_FIND_LIBRARY_SUFFIXES ".a" ".lib")

# --- where the cross-built dependencies live --------------------------------
if(NOT SCX_WIN_DEPS AND DEFINED ENV{SCX_WIN_DEPS})
  set(SCX_WIN_DEPS "$ENV{SCX_WIN_DEPS}")
endif()
if(NOT SCX_WIN_DEPS AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/../build-win/deps")
  get_filename_component(SCX_WIN_DEPS
    "${CMAKE_CURRENT_LIST_DIR}/../build-win/deps" ABSOLUTE)
endif()
if(SCX_WIN_DEPS)
  get_filename_component(SCX_WIN_DEPS "${SCX_WIN_DEPS}" ABSOLUTE)
  set(SCX_WIN_DEPS "${SCX_WIN_DEPS}" CACHE PATH
      "Prefix with the cross-built RE2 and GoogleTest")
  get_property(_scx_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
  get_property(_scx_warned GLOBAL PROPERTY SCX_WIN_DEPS_WARNED)
  if(NOT EXISTS "${SCX_WIN_DEPS}/lib/libre2.a"
     AND NOT _scx_in_try_compile AND NOT _scx_warned
     AND NOT SCX_BUILDING_DEPS)
    set_property(GLOBAL PROPERTY SCX_WIN_DEPS_WARNED TRUE)
    message(WARNING "SCX_WIN_DEPS=${SCX_WIN_DEPS} has no lib/libre2.a; "
                    "run scripts/windows-deps.sh first.")
  endif()
  unset(_scx_in_try_compile)
  unset(_scx_warned)
endif()

set(CMAKE_FIND_ROOT_PATH "/usr/${SCX_MINGW_TRIPLE}")
if(SCX_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${SCX_WIN_DEPS}")
  list(APPEND CMAKE_PREFIX_PATH "${SCX_WIN_DEPS}")
endif()
# Programs (python, perl, ...) come from the build host; headers, libraries
# and CMake packages only from the target roots above.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# --- running target programs (tests, gtest_discover_tests) under Wine ------
if(NOT SCX_WINEPREFIX AND DEFINED ENV{SCX_WINEPREFIX})
  set(SCX_WINEPREFIX "$ENV{SCX_WINEPREFIX}")
endif()

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(_scx_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
  if(EXISTS "${_scx_wine_run}")
    get_filename_component(_scx_wine_run "${_scx_wine_run}" ABSOLUTE)
    if(SCX_WINEPREFIX)
      get_filename_component(SCX_WINEPREFIX "${SCX_WINEPREFIX}" ABSOLUTE)
      set(CMAKE_CROSSCOMPILING_EMULATOR
          "${CMAKE_COMMAND};-E;env;WINEPREFIX=${SCX_WINEPREFIX};${_scx_wine_run}")
    else()
      set(CMAKE_CROSSCOMPILING_EMULATOR "${_scx_wine_run}")
    endif()
    # Create the Wine prefix and start the wineserver now, once per configure:
    # a first start takes 6-10 s, a cold wineserver ~3 s, which would exceed
    # gtest_discover_tests' default 5 s DISCOVERY_TIMEOUT at build time.
    # -DSCX_WINE_INIT=OFF skips this.
    if(NOT DEFINED SCX_WINE_INIT)
      set(SCX_WINE_INIT ON)
    endif()
    get_property(_scx_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
    get_property(_scx_wine_ready GLOBAL PROPERTY SCX_WINE_INIT_DONE)
    if(SCX_WINE_INIT AND NOT SCX_BUILDING_DEPS
       AND NOT _scx_in_try_compile AND NOT _scx_wine_ready)
      set_property(GLOBAL PROPERTY SCX_WINE_INIT_DONE TRUE)
      execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --init
                      RESULT_VARIABLE _scx_wine_rc)
      if(NOT _scx_wine_rc EQUAL 0)
        message(WARNING "scripts/wine-run --init failed (${_scx_wine_rc}); "
                        "tests cannot run under Wine. Install wine and wine64 "
                        "(scripts/windows-deps.sh).")
      endif()
      unset(_scx_wine_rc)
    endif()
    unset(_scx_in_try_compile)
    unset(_scx_wine_ready)
  else()
    # Fallback without the wrapper: plain wine, quiet.
    find_program(SCX_WINE_PROGRAM NAMES wine wine64
                 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
    if(SCX_WINE_PROGRAM)
      set(CMAKE_CROSSCOMPILING_EMULATOR
          "${CMAKE_COMMAND};-E;env;WINEDEBUG=-all;${SCX_WINE_PROGRAM}")
    endif()
  endif()
  unset(_scx_wine_run)
endif()
