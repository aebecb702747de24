# Host maintenance: mirror test, application discovery, base-package purge, upper-layer restore.
velm_test(hostops-mirror-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostops_mirror_test.cpp
  LIBS velm-common-utils SANDBOX)
velm_test(hostops-discovery-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostops_discovery_test.cpp
  LIBS velm-common-utils SANDBOX)

add_executable(hostops-restore-cli ${CMAKE_CURRENT_LIST_DIR}/hostops_restore_cli.cpp)
target_link_libraries(hostops-restore-cli PRIVATE velm-common-utils)
velm_test(hostops-restore-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostops_restore_test.cpp
  LIBS velm-common-utils SANDBOX)
target_compile_definitions(hostops-restore-test PRIVATE
  RESTORE_CLI="$<TARGET_FILE:hostops-restore-cli>")
add_dependencies(hostops-restore-test hostops-restore-cli)

velm_test(hostops-purge-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostops_purge_test.cpp
  LIBS velm-common-utils velm-ovconf-ovsettings SANDBOX)
add_dependencies(hostops-purge-test ovconf2)
