# Host facts, the process log, base directories, process environment and security labels.
velm_test(log-process-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_process_test.cpp
  LIBS velm-common-log)
velm_test(log-fixed-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_fixed_test.cpp
  LIBS velm-common-log)
velm_test(host-facts-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_facts_test.cpp
  LIBS velm-common-utils SANDBOX)
velm_test(host-labels-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_labels_test.cpp
  LIBS velm-common-utils SANDBOX)
add_dependencies(host-labels-test velm-standin-labelmgr velm-standin-exectl-wlist)
target_compile_definitions(host-labels-test PRIVATE
  LABELMGR_STANDIN="$<TARGET_FILE:velm-standin-labelmgr>"
  EXECTL_STANDIN="$<TARGET_FILE:velm-standin-exectl-wlist>")
velm_test(env-base-dirs-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/env_base_dirs_test.cpp
  LIBS velm-common-dirs)
velm_test(env-environment-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/env_environment_test.cpp
  LIBS velm-common-env SANDBOX)
velm_test(host-login1-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_login1_test.cpp
  LIBS velm-common-env velm-common-dbus)
add_dependencies(host-login1-test velm-login1-standin)
