# glimmet_cross_build(ARCH [GUEST]): the target glimmet_ARCH, glimmet for
# ARCH (one of glimmet_cross_arches) from Debian's cross compiler, in
# BUILD/ARCH, built as this build is: of its type, with its C++ flags and
# warnings as errors, without the tests; statically, or under the sanitizers
# with their libraries where Debian 12's cross toolchain has them
# (glimmet_cross_sanitized: riscv64 has no UBSan runtime there, and on s390x
# GCC 12's AddressSanitizer leaves references to discarded sections that the
# link refuses). With GUEST, also what the live-kernel guests run beside it
# (pci_drivers and confine_probe, GLIMMET_VM_GUEST). No target where that
# compiler is missing; glimmet_cross_ARCH names its triple.
include(ExternalProject)
set(glimmet_cross_arm64 aarch64-linux-gnu)
set(glimmet_cross_ppc64el powerpc64le-linux-gnu)
set(glimmet_cross_riscv64 riscv64-linux-gnu)
set(glimmet_cross_i386 i686-linux-gnu)
set(glimmet_cross_armhf arm-linux-gnueabihf)
set(glimmet_cross_armel arm-linux-gnueabi)
set(glimmet_cross_s390x s390x-linux-gnu)
set(glimmet_cross_arches arm64 ppc64el riscv64 i386 armhf armel s390x)
set(glimmet_cross_sanitized arm64 ppc64el i386 armhf armel)

function(glimmet_cross_build arch)
  cmake_parse_arguments(PARSE_ARGV 1 cross GUEST "" "")
  set(bin ${CMAKE_BINARY_DIR}/${arch}/bin)
  set(products ${bin}/glimmet)
  if(cross_GUEST)
    list(APPEND products ${bin}/pci_drivers ${bin}/confine_probe)
  endif()
  set(triplet ${glimmet_cross_${arch}})
  find_program(GLIMMET_${arch}_CXX ${triplet}-g++)
  if(NOT GLIMMET_${arch}_CXX OR TARGET glimmet_${arch})
    return()
  endif()
  if(GLIMMET_SANITIZE AND arch IN_LIST glimmet_cross_sanitized)
    set(sanitize ON)
    set(static OFF)
  else()
    set(sanitize OFF)
    set(static ON)
  endif()
  ExternalProject_Add(glimmet_${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/${arch}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS --toolchain ${PROJECT_SOURCE_DIR}/cmake/${triplet}.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DBUILD_TESTING=OFF
               -DGLIMMET_STATIC=${static} -DGLIMMET_SANITIZE=${sanitize}
               -DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS} -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
               -DGLIMMET_VM_GUEST=${cross_GUEST}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${products})
endfunction()
