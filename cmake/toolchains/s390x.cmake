# Cross build for s390x (64-bit, big-endian) with Debian's libraries for it.
# Use through scripts/cross-test s390x, or: cmake -DCMAKE_TOOLCHAIN_FILE=<this>
# -DNQ_SYSROOT=<folder with the s390x packages unpacked>.
set(NQ_CROSS_TRIPLE s390x-linux-gnu)
set(NQ_CROSS_PROCESSOR s390x)
set(NQ_CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/NqCross.cmake)
