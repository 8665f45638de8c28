# 32-bit ARM for the ARMv6 boards (Raspberry Pi 1, Zero, Zero W, CM1), which
# fault on Debian's armhf (ARMv7) code: Debian's armel compiler
# (g++-arm-linux-gnueabi), soft-float calling convention, one fully static
# binary so no armel C library is needed on the board. It runs on every
# 32-bit or 64-bit Raspberry Pi OS whose kernel runs 32-bit programs.
set(TARN_CROSS_TRIPLET arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(TARN_QEMU_ARCH arm)
# arm1176 is the Pi 1 / Zero core: an ARMv7 instruction faults under it.
set(TARN_QEMU_ARGS -cpu arm1176)
# Debian's armel compiler defaults to ARMv5TE, where no atomic is lock-free
# by the compiler's account (every atomic goes through libgcc and the
# kernel's helpers) and the spin-wait hint "yield" does not exist. ARMv6K
# has LDREX/STREX and YIELD, and the BCM2835's ARM1176JZF-S implements it.
# Only this program's code is built for ARMv6K; armel's C and C++ libraries
# stay ARMv5TE code, which the ARM1176 also runs. Their one header-selected
# difference, std::future's futex wait, shows as a link error, not at run
# time.
#
# A 64-bit time_t, so clocks and time stamps go on past 2038-01-19, and the
# 64-bit file offsets glibc requires with it (glibc 2.34 and later).
set(TARN_CROSS_ARCH_FLAGS "-march=armv6k -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(TARN_CROSS_LINK "-static")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
