# Run by `cmake --install` (see Install.cmake): writes dido-driver.pc for the
# prefix of this install, which `--prefix` may change after configure, and
# installs it. Directories below the prefix are written relative to ${prefix}.
# Set by the caller: DIDO_PC_TEMPLATE, DIDO_PC_STAGING, DIDO_PC_DESTINATION,
# DIDO_LIBDIR, DIDO_INCLUDEDIR, PROJECT_VERSION.
function(dido_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

set(DIDO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
dido_pc_dir(DIDO_PC_LIBDIR "${DIDO_LIBDIR}")
dido_pc_dir(DIDO_PC_INCLUDEDIR "${DIDO_INCLUDEDIR}")
configure_file("${DIDO_PC_TEMPLATE}" "${DIDO_PC_STAGING}/dido-driver.pc" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${DIDO_PC_DESTINATION}" TYPE FILE
  FILES "${DIDO_PC_STAGING}/dido-driver.pc")
