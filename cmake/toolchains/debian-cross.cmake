# Shared part of the Debian cross toolchains. The including file sets
# TARN_CROSS_TRIPLET (the GNU triplet of Debian's cross compiler package),
# CMAKE_SYSTEM_PROCESSOR and TARN_QEMU_ARCH/TARN_QEMU_ARGS (how to emulate
# the target), and may set TARN_CROSS_ARCH_FLAGS (compiler flags that pick
# the instruction set) and TARN_CROSS_LINK (a fully static link).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${TARN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARN_CROSS_TRIPLET}-g++)

# Debian's cross compilers are built with sysroot "/" and keep the target's
# C library in /usr/<triplet>. Libraries and packages come only from there;
# headers may also come from /usr/include, where the architecture-independent
# Asio headers live (the compiler itself searches /usr/include last, after
# the target's own headers, so nothing of the build machine's C library can
# shadow the target's).
set(CMAKE_FIND_ROOT_PATH /usr/${TARN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only what is particular to a board's architecture is set here. The flags
# every release build shares (hardening, the C++ runtime linked in, so the
# C library of Debian 12 / Raspberry Pi OS 12 is the only shared library the
# program needs) come from cmake/release_flags.cmake, as for a native build.
set(CMAKE_CXX_FLAGS_INIT "${TARN_CROSS_ARCH_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TARN_CROSS_LINK}")

# Lets CMake (and `ctest`, for tests that declare it) run target programs
# on the build machine through Debian's user-mode emulator.
find_program(TARN_QEMU qemu-${TARN_QEMU_ARCH}-static)
if(TARN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARN_QEMU} ${TARN_QEMU_ARGS})
endif()
