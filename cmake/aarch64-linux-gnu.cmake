# Cross build for 64-bit Arm with Debian's g++-aarch64-linux-gnu.
set(cross_triple aarch64-linux-gnu)
set(cross_processor aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
