# The scanner bridge: its common code as units, the executor driven by a peer in the sandbox.
set(bridge_tests ${CMAKE_CURRENT_LIST_DIR})

velm_test(unit-bridge-common
  SOURCES ${bridge_tests}/logger_test.cpp ${bridge_tests}/frame_test.cpp
          ${bridge_tests}/check_state_test.cpp
  LIBS vodo-common)
