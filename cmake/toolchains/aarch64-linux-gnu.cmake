# 64-bit ARM (ARMv8-A): Raspberry Pi 3, 4, 5, 400, Zero 2 W and the CM3/4/5
# on a 64-bit OS. Needs Debian's g++-aarch64-linux-gnu.
set(TARN_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TARN_QEMU_ARCH aarch64)
set(TARN_QEMU_ARGS -L /usr/aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
