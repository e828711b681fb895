# Cross build for 64-bit little-endian POWER (ppc64el) with Debian's g++-powerpc64le-linux-gnu.
set(cross_triple powerpc64le-linux-gnu)
set(cross_processor ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
