velm_test(unit-errors SOURCES ${CMAKE_CURRENT_LIST_DIR}/errors_test.cpp LIBS velm-common-errors)
velm_test(unit-velm-command SOURCES ${CMAKE_CURRENT_LIST_DIR}/velm_command_test.cpp LIBS velm-common-utils)
