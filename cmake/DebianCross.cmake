# Shared part of the cross toolchain files: Debian's cross compiler for
# DIDO_CROSS_TRIPLET and the target's libraries from Debian multiarch
# (libtinyxml2-dev:<arch>, libgtest-dev:<arch> live in /usr/lib/<triplet>).
# Test programs run under qemu user-mode emulation.
if(NOT DIDO_CROSS_TRIPLET OR NOT DIDO_CROSS_QEMU)
  message(FATAL_ERROR "set DIDO_CROSS_TRIPLET and DIDO_CROSS_QEMU before including DebianCross.cmake")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${DIDO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${DIDO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DIDO_CROSS_TRIPLET})

# Multiarch keeps target and host libraries side by side under /usr, so the
# search root stays /; the library architecture picks the target's directory.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must read the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${DIDO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Programs run against the target's multiarch C library (libc6:<arch>), the one
# a device has. The cross compiler's own copy under /usr/<triplet> is only for
# linking: as a -L prefix its loader meets the multiarch libc.so.6 of another
# build, and every program that starts a thread crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR ${DIDO_CROSS_QEMU} -L /)

# Test runs start the board's tools from emulated programs: see EmulatedTools.cmake.
set(CMAKE_PROJECT_dido_driver_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/EmulatedTools.cmake)
