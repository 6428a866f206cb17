# 32-bit ARM RTUs with hardware floating point (Debian armhf).
#   cmake -S . -B build/cross-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DIDO_CROSS_TRIPLET arm-linux-gnueabihf)
set(DIDO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
