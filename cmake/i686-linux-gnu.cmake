# Cross build for 32-bit x86 (i386) with Debian's g++-i686-linux-gnu.
set(cross_triple i686-linux-gnu)
set(cross_processor i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
