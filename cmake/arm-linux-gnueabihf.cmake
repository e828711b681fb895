# Cross build for 32-bit Arm with the hard-float EABI (armhf) with Debian's g++-arm-linux-gnueabihf.
set(cross_triple arm-linux-gnueabihf)
set(cross_processor armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
