# Manual pages for dido-host and vboard, made by help2man from each tool's own
# --help and --version: the usage text in the source is their one source, so a
# page cannot disagree with the program it describes. A cross build runs the
# tools through its emulator. Sanitizer builds make none: they are never
# installed, and a sanitized tool may not start outside the tests' setarch.
option(DIDO_MAN_PAGES "Make and install the tools' manual pages (needs help2man)" ON)
if(NOT DIDO_MAN_PAGES OR NOT DIDO_SANITIZER STREQUAL "none")
  return()
endif()
find_program(DIDO_HELP2MAN help2man)
if(NOT DIDO_HELP2MAN)
  message(FATAL_ERROR "help2man makes the manual pages: install it (scripts/setup.sh), "
    "or configure with -DDIDO_MAN_PAGES=OFF")
endif()

set(DIDO_MAN_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${DIDO_MAN_DIR})
add_custom_target(dido_man ALL)
add_dependencies(dido_installed dido_man)

# dido_man_page(TOOL "one-line description")
function(dido_man_page tool description)
  if(NOT TARGET ${tool})
    return()
  endif()
  # help2man starts the program by path; under emulation a small script does.
  set(program $<TARGET_FILE:${tool}>)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    set(program ${DIDO_MAN_DIR}/run/${tool})
    file(GENERATE OUTPUT ${program}
      CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${tool}>\" \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
  set(page ${DIDO_MAN_DIR}/${tool}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${DIDO_HELP2MAN} --no-info --section=1 --name=${description}
            --output=${page} ${program}
    COMMAND gzip -9nf ${page}
    DEPENDS ${tool}
    COMMENT "Manual page ${tool}.1 from ${tool} --help"
    VERBATIM)
  add_custom_target(dido_man_${tool} DEPENDS ${page}.gz)
  add_dependencies(dido_man dido_man_${tool})
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

dido_man_page(dido-host "console that loads the DI/DO driver plug-in as the RTU runtime does")
dido_man_page(vboard "virtual I/O board: GPIO chips and tools without hardware")
