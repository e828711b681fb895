# Cross build for 64-bit IBM Z (s390x, big-endian) with Debian's g++-s390x-linux-gnu.
set(cross_triple s390x-linux-gnu)
set(cross_processor s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
