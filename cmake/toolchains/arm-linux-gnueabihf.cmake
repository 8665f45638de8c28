# 32-bit ARM, hard float, at Debian's armhf baseline (ARMv7-A, Thumb-2,
# VFPv3-D16): Raspberry Pi 2 and later on a 32-bit OS. This code faults with
# "Illegal instruction" on the ARMv6 boards (Pi 1, Zero, Zero W); they take
# the armv6 build. Needs Debian's g++-arm-linux-gnueabihf.
set(TARN_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TARN_QEMU_ARCH arm)
set(TARN_QEMU_ARGS -cpu cortex-a7 -L /usr/arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
