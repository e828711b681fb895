# Cross build for 32-bit Arm with the soft-float EABI (armel) with Debian's g++-arm-linux-gnueabi.
set(cross_triple arm-linux-gnueabi)
set(cross_processor armv5tel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
