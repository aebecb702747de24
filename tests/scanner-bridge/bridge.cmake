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

add_executable(bridge-frontend-probe ${bridge_tests}/frontend_probe.c)
target_link_libraries(bridge-frontend-probe PRIVATE sane Threads::Threads)

velm_test(e2e-vodo-backend SOURCES ${bridge_tests}/backend_test.cpp
  LIBS bridge-test-peer LABEL e2e SANDBOX TIMEOUT 300)
add_dependencies(e2e-vodo-backend vodo-app sane-vodo bridge-frontend-probe)
set(bridge_preload "")
if(VELM_SANITIZE)
  # Front ends of Debian's own build load the sanitized backend: the runtimes must come first.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE ubsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(bridge_preload "${asan_runtime}:${ubsan_runtime}")
endif()
target_compile_definitions(e2e-vodo-backend PRIVATE
  FRONTEND_PROBE="$<TARGET_FILE:bridge-frontend-probe>" BRIDGE_PRELOAD="${bridge_preload}")

velm_test(unit-vodo-backend SOURCES ${bridge_tests}/backend_conf_test.cpp LIBS vodo-backend)

add_executable(bridge-fault-probe ${bridge_tests}/fault_probe.c)
target_link_libraries(bridge-fault-probe PRIVATE sane)
add_dependencies(e2e-vodo-backend bridge-fault-probe)
target_compile_definitions(e2e-vodo-backend PRIVATE
  FAULT_PROBE="$<TARGET_FILE:bridge-fault-probe>"
  SCRIPTED_EXECUTOR="${bridge_tests}/scripted_executor.py")
