# Cross build for SPARC V9, 64-bit, big-endian: the production instruction
# set. qemu raises SIGBUS on a misaligned load, as the CPU does. Use through
# scripts/cross-test sparc64, or: cmake -DCMAKE_TOOLCHAIN_FILE=<this>
# -DNQ_SYSROOT=<folder with GoogleTest and Lua 5.2 built for sparc64>.
set(NQ_CROSS_TRIPLE sparc64-linux-gnu)
set(NQ_CROSS_PROCESSOR sparc64)
set(NQ_CROSS_QEMU qemu-sparc64-static)
include(${CMAKE_CURRENT_LIST_DIR}/NqCross.cmake)
