# Host facts, the process log, base directories, process environment and security labels.
velm_test(log-process-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_process_test.cpp
  LIBS velm-common-log)
velm_test(log-fixed-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_fixed_test.cpp
  LIBS velm-common-log)
