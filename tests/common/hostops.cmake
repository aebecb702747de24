# Host maintenance: mirror test, application discovery, base-package purge, upper-layer restore.
velm_test(hostops-mirror-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostops_mirror_test.cpp
  LIBS velm-common-utils SANDBOX)
velm_test(hostops-discovery-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostops_discovery_test.cpp
  LIBS velm-common-utils SANDBOX)
