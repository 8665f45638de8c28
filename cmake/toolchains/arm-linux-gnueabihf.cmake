# 32-bit ARM, hard float, at Debian's armhf baseline (ARMv7-A, Thumb-2,
# VFPv3-D16): Raspberry Pi 2 and later on a 32-bit OS. This code faults with
# "Illegal instruction" on the ARMv6 boards (Pi 1, Zero, Zero W); they take
# the armv6 build. Needs Debian's g++-arm-linux-gnueabihf.
set(TARN_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TARN_QEMU_ARCH arm)
set(TARN_QEMU_ARGS -cpu cortex-a7 -L /usr/arm-linux-gnueabihf)
# A 64-bit time_t, so clocks and time stamps go on past 2038-01-19, and the
# 64-bit file offsets glibc requires with it. glibc has had both since
# 2.34; Debian 12 has 2.36.
set(TARN_CROSS_ARCH_FLAGS "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
