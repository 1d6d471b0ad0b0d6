# Cross-compiling for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries of Debian's multiarch
# (dpkg --add-architecture arm64; libpython3-dev:arm64, libgtest-dev:arm64).
# scripts/cross-build.sh arm64 uses it; by hand:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# CMake takes the binutils of the same toolchain (aarch64-linux-gnu-strip,
# -objcopy) from the compiler's name.

# Debian's multiarch keeps arm64 libraries and headers in the machine's own
# tree (/usr/lib/aarch64-linux-gnu, /usr/include and its aarch64-linux-gnu
# folder), which the cross compiler searches already; programs (python3, xxd)
# are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The arm64 Python headers and their config tool
# (/usr/bin/aarch64-linux-gnu-python3.X-config) are Debian's: looked for under
# /usr first, before any other python3.X-config on PATH (a pyenv shim, say).
set(Python3_ROOT_DIR /usr)

# Tests built here run under user-mode emulation (qemu-user); ctest and
# gtest_discover_tests start them so. The emulated loader takes the arm64
# run-time libraries of the multiarch packages (libc6:arm64, libstdc++6:arm64
# in /lib/ld-linux-aarch64.so.1 and /usr/lib/aarch64-linux-gnu), not the cross
# toolchain's copy in /usr/aarch64-linux-gnu (qemu-aarch64 -L): with that older
# C library a program hangs under Debian 12's qemu when it starts its first
# thread.
find_program(TESSEL_QEMU_AARCH64 qemu-aarch64)
if(TESSEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSEL_QEMU_AARCH64})
endif()
