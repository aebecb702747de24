# The scanner bridge: its common code as units, the executor driven by a peer in the sandbox.
set(bridge_tests ${CMAKE_CURRENT_LIST_DIR})

velm_test(unit-bridge-common
  SOURCES ${bridge_tests}/logger_test.cpp ${bridge_tests}/frame_test.cpp
          ${bridge_tests}/check_state_test.cpp
  LIBS vodo-common)

add_library(bridge-test-peer STATIC ${bridge_tests}/bridge_peer.cpp ${bridge_tests}/sane_fixture.cpp)
target_link_libraries(bridge-test-peer PUBLIC vodo-common velm-test-support GTest::gtest)

velm_test(e2e-vodo-app SOURCES ${bridge_tests}/executor_test.cpp ${bridge_tests}/executor_start_test.cpp
  LIBS bridge-test-peer LABEL e2e SANDBOX TIMEOUT 120)
add_dependencies(e2e-vodo-app vodo-app)
target_compile_definitions(bridge-test-peer PUBLIC
  SANE_BACKEND_DIR="/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/sane")
