# The calls an attacker makes (raw_calls.h), and the probe that makes them
# in the live-kernel guests, built as glimmet is (statically where it is).
# Included by tests/CMakeLists.txt, which the guests' cross builds
# (GLIMMET_VM_GUEST) take without the tests.
add_library(raw_calls STATIC ${CMAKE_CURRENT_LIST_DIR}/raw_calls.cc)
target_include_directories(raw_calls PUBLIC ${PROJECT_SOURCE_DIR})
add_executable(confine_probe ${CMAKE_CURRENT_LIST_DIR}/confine_probe.cc)
target_link_libraries(confine_probe PRIVATE raw_calls tarnel)
if(GLIMMET_STATIC)
  set_target_properties(confine_probe PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_options(confine_probe PRIVATE -static)
endif()
