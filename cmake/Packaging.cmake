# One Debian package, dido-driver, with what cmake/Install.cmake installs:
#   cmake -S . -B build/pkg -DCMAKE_INSTALL_PREFIX=/usr -DDIDO_BUILD_TESTS=OFF
#   cmake --build build/pkg && (cd build/pkg && cpack -G DEB)
# A cross build packages for its target architecture. The shared-library
# dependencies (libc6, libstdc++6, libgcc-s1, libtinyxml2-9) come from
# dpkg-shlibdeps; gpiod is the tools the driver runs, adduser the postinst's.

# The top-level CMakeLists.txt makes LIBDIR multiarch at every prefix; only a
# LIBDIR given by hand can still make a package that is not.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND CMAKE_LIBRARY_ARCHITECTURE
   AND NOT CMAKE_INSTALL_LIBDIR MATCHES "${CMAKE_LIBRARY_ARCHITECTURE}")
  message(WARNING "CMAKE_INSTALL_LIBDIR is '${CMAKE_INSTALL_LIBDIR}': a package would not be multiarch. "
    "Pass -DCMAKE_INSTALL_LIBDIR=lib/${CMAKE_LIBRARY_ARCHITECTURE}.")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dido-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DI/DO driver plug-in for the RTU runtime")
set(CPACK_PACKAGE_CONTACT "DIDO driver team <dido-driver@localhost>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Digital input/output driver for remote terminal units on embedded Linux.
The runtime loads the plug-in libdido_driver.so, which polls the I2C GPIO
expander cards through the GPIO character devices and drives the outputs
with the gpiod tools. Also contained: its logging library, the headers and
pkg-config file for building a runtime, the host console dido-host that
loads the plug-in like the runtime does, and a virtual I/O board (vboard)
for trying configurations without hardware.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gpiod, adduser")
# Our own postinst replaces the one CPack would write for the shared library,
# so the ldconfig run comes from a trigger, as debhelper does it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The package's architecture is the target's, not the build machine's.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -f -qDEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
    OUTPUT_VARIABLE DIDO_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT DIDO_DEB_ARCH)
    message(FATAL_ERROR "no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE} (dpkg-architecture)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DIDO_DEB_ARCH})
endif()

include(CPack)
