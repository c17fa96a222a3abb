# Builds for Windows x86-64 with MinGW-w64 (POSIX threads, static runtime).
# DEV_WINDOWS_DEPS names the folder that scripts/windows-deps fills; libraries,
# headers, CMake packages and pkg-config files are looked up only there and in
# the MinGW sysroot, never among this machine's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${host}-g++-posix)
set(CMAKE_RC_COMPILER ${host}-windres)
set(CMAKE_AR ${host}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${host}-gcc-ranlib-posix CACHE FILEPATH "")

# The programs carry their C and C++ runtime, so they need no DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# -O2 as in the Linux build: g++ 12 warns falsely about string copies at -O3.
# A release program leaves its symbols out.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-s" CACHE STRING "")
# Static OpenSSL and libcurl call into these system libraries; listing them last
# on every link line keeps the order of static libraries right.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32 -lgdi32")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${CMAKE_C_STANDARD_LIBRARIES_INIT}")

if(NOT DEV_WINDOWS_DEPS AND DEFINED ENV{DEV_WINDOWS_DEPS})
  set(DEV_WINDOWS_DEPS $ENV{DEV_WINDOWS_DEPS})
endif()
set(DEV_WINDOWS_DEPS "${DEV_WINDOWS_DEPS}" CACHE PATH "Windows libraries built by scripts/windows-deps")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEV_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${host})
foreach(lib openssl curl gumbo googletest tsl)
  if(EXISTS ${DEV_WINDOWS_DEPS}/${lib})
    list(APPEND CMAKE_FIND_ROOT_PATH ${DEV_WINDOWS_DEPS}/${lib})
    list(APPEND pc_dirs ${DEV_WINDOWS_DEPS}/${lib}/lib/pkgconfig)
  endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
if(EXISTS ${DEV_WINDOWS_DEPS}/openssl)
  set(OPENSSL_ROOT_DIR ${DEV_WINDOWS_DEPS}/openssl)
endif()
list(JOIN pc_dirs ":" pc_path)
set(ENV{PKG_CONFIG_LIBDIR} "${pc_path}")
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs the test programs under Wine.
find_program(WINE64 NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE64})
endif()
