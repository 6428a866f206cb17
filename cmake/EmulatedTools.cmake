# Included after project() by the cross toolchain files. Under user-mode
# emulation without binfmt_misc, an emulated program cannot start another
# target program: the kernel refuses the foreign executable. The driver starts
# the board's gpiodetect, gpioget and gpioset by name through PATH, so the
# board's tool directory gets small host scripts that run the real tools,
# built one directory further, through the emulator.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

function(dido_wrap_emulated_tools)
  set(tool_dir ${CMAKE_BINARY_DIR}/tools/vboard/bin)
  set(target_dir ${CMAKE_BINARY_DIR}/tools/vboard/target-bin)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  foreach(tool gpiodetect gpioget gpioset)
    if(NOT TARGET ${tool})
      continue()
    endif()
    set_target_properties(${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${target_dir})
    # -0 keeps the name the tool was started by, which its messages begin with.
    file(GENERATE OUTPUT ${tool_dir}/${tool}
      CONTENT "#!/bin/sh\nexec ${emulator} -0 \"\${0##*/}\" \"$<TARGET_FILE:${tool}>\" \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()

# The tool targets exist only once the whole top-level directory is read.
cmake_language(DEFER CALL dido_wrap_emulated_tools)
