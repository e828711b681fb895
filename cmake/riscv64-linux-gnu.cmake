# Cross build for 64-bit RISC-V (riscv64) with Debian's g++-riscv64-linux-gnu.
set(cross_triple riscv64-linux-gnu)
set(cross_processor riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
