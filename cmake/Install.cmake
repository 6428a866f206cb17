# Where `cmake --install` puts things (GNUInstallDirs, relative to the prefix):
#
#   LIBDIR/dido/libdido_driver.so        the plug-in; the runtime loads it by path,
#                                        so it stays out of the linker's search path
#   LIBDIR/dido/dido-host                the host console, beside the plug-in it
#                                        loads by default; BINDIR/dido-host links to it
#   LIBDIR/libKorvelLogger.so            the logging library the plug-in links against
#   INCLUDEDIR/dido/                     IDDriver.h and KorvelLogger.h
#   LIBDIR/pkgconfig/dido-driver.pc      for building a runtime against the headers;
#                                        written for the prefix of the install
#   LIBEXECDIR/dido/vboard/{bin,lib}     the virtual I/O board: its gpiodetect,
#                                        gpioget and gpioset stand-ins must never
#                                        shadow the real tools, so only the control
#                                        command is linked from BINDIR/vboard
#   lib/udev/rules.d/60-dido-gpio.rules  /dev/gpiochip* for the gpio group
#   DATADIR/dido/examples/               example configurations
#   MANDIR/man1/{dido-host,vboard}.1.gz  from the tools' --help (ManPages.cmake)
#   DATAROOTDIR/doc/dido-driver/         copyright and changelog.gz
#
# On a multiarch system (Debian) LIBDIR is lib/<triplet> at every prefix (see
# the top-level CMakeLists.txt), so `cmake --install DIR --prefix /usr` of any
# build gives the package's layout.
# The whole tree is relocatable (dpkg -x into a scratch root works): the
# plug-in finds the logger through a RUNPATH relative to itself, and the
# console and the board tools find their companions from /proc/self/exe.

option(DIDO_INSTALL_LOGGER
  "Install our libKorvelLogger; turn off for a device whose runtime brings its own" ON)

set(DIDO_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/dido)
set(DIDO_VBOARD_DIR ${CMAKE_INSTALL_LIBEXECDIR}/dido/vboard)

# Everything installed below, so that a packaging build can build just that
# (with CMAKE_SKIP_INSTALL_ALL_DEPENDENCY, cpack then builds nothing more).
add_custom_target(dido_installed)

# Installs the target's file of `kind` (LIBRARY, RUNTIME) when the target is
# part of this build.
function(dido_install_target target kind destination)
  if(TARGET ${target})
    install(TARGETS ${target} ${kind} DESTINATION ${destination})
    add_dependencies(dido_installed ${target})
  endif()
endfunction()

# A symbolic link at DESTDIR/PREFIX/link_dir/name pointing at target_dir/name.
function(dido_install_link link_dir target_dir name)
  file(RELATIVE_PATH relative ${CMAKE_INSTALL_PREFIX}/${link_dir} ${CMAKE_INSTALL_PREFIX}/${target_dir}/${name})
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${link_dir}/${name}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${link_dir}\")
    message(STATUS \"Installing: \${link} -> ${relative}\")
    file(CREATE_LINK \"${relative}\" \"\${link}\" SYMBOLIC)")
endfunction()

# --- the plug-in and the logging library ------------------------------------
file(RELATIVE_PATH DIDO_PLUGIN_TO_LIBDIR ${CMAKE_INSTALL_PREFIX}/${DIDO_PLUGIN_DIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set_target_properties(dido_driver PROPERTIES INSTALL_RPATH "\$ORIGIN/${DIDO_PLUGIN_TO_LIBDIR}")
dido_install_target(dido_driver LIBRARY ${DIDO_PLUGIN_DIR})

if(DIDO_INSTALL_LOGGER)
  dido_install_target(KorvelLogger LIBRARY ${CMAKE_INSTALL_LIBDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/IDDriver.h ${PROJECT_SOURCE_DIR}/include/KorvelLogger.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dido)

# Written at install time, for the prefix `cmake --install --prefix` gives.
install(CODE "
  set(DIDO_PC_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/dido-driver.pc.in\")
  set(DIDO_PC_STAGING \"${CMAKE_BINARY_DIR}/pkgconfig\")
  set(DIDO_PC_DESTINATION \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  set(DIDO_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(DIDO_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/PkgConfigFile.cmake\")")

# --- the host console ---------------------------------------------------------
dido_install_target(dido-host RUNTIME ${DIDO_PLUGIN_DIR})
if(TARGET dido-host)
  dido_install_link(${CMAKE_INSTALL_BINDIR} ${DIDO_PLUGIN_DIR} dido-host)
endif()

# --- the virtual I/O board ----------------------------------------------------
# bin/ and lib/ keep the build tree's relative layout: `vboard run` finds the
# preload library at ../lib from its own directory.
foreach(tool gpiodetect gpioget gpioset vboard)
  dido_install_target(${tool} RUNTIME ${DIDO_VBOARD_DIR}/bin)
endforeach()
dido_install_target(vboard_preload LIBRARY ${DIDO_VBOARD_DIR}/lib)
if(TARGET vboard)
  dido_install_link(${CMAKE_INSTALL_BINDIR} ${DIDO_VBOARD_DIR}/bin vboard)
endif()

# --- device permissions ---------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-dido-gpio.rules DESTINATION lib/udev/rules.d)


# --- example configurations -------------------------------------------------------
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/dido/examples
  FILES_MATCHING PATTERN "*.xml")

# --- manual pages and the package's documents -------------------------------------
include(${CMAKE_CURRENT_LIST_DIR}/ManPages.cmake)
set(DIDO_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/dido-driver)
# Debian's layout: the changelog compressed, without a time stamp (-n), so that
# two builds give the same bytes.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/doc/changelog
  COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(dido_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_dependencies(dido_installed dido_docs)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${DIDO_DOC_DIR})
