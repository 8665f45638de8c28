# How the program is built when it is built to be run: every Release build
# without a sanitizer, that is the packages (native and cross), the release
# preset the tests run against, scripts/run and bench/run. Debug and
# sanitizer builds are for finding faults and keep the compiler's defaults.

# The hardening Debian gives its own packages (dpkg-buildflags): checked
# string and memory functions, stack protector, relocations read-only and
# bound at start. Set for the whole tree, not one target, so the libraries
# linked into the program are built the same way.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND TARN_SANITIZE STREQUAL "")
  add_compile_options(-D_FORTIFY_SOURCE=2 -fstack-protector-strong)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# Links the C++ runtime into `target`: on the build machine 1.2 MiB less
# resident memory and half the start-up time (no symbol binding against a
# shared libstdc++), for about 180 kB of file; on the boards it also means
# the program needs no C++ runtime as new as this compiler's, only the C
# library. Sanitizer builds keep the shared runtime their own runtimes
# interpose on.
function(tarn_link_cxx_runtime target)
  if(TARN_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
