# The utils core: captured runners, JSON files, path table, process guards, package-tree copies.
velm_test(utils-json SOURCES ${CMAKE_CURRENT_LIST_DIR}/utils_json_test.cpp LIBS velm-common-utils)
velm_test(utils-runner SOURCES ${CMAKE_CURRENT_LIST_DIR}/utils_runner_test.cpp
          LIBS velm-common-utils)
velm_test(utils-paths SOURCES ${CMAKE_CURRENT_LIST_DIR}/utils_paths_test.cpp
          LIBS velm-common-utils SANDBOX)
velm_test(utils-remove SOURCES ${CMAKE_CURRENT_LIST_DIR}/utils_remove_test.cpp
          LIBS velm-common-utils SANDBOX)
velm_test(utils-guards SOURCES ${CMAKE_CURRENT_LIST_DIR}/utils_guards_test.cpp
          LIBS velm-common-utils SANDBOX)
velm_test(utils-copy SOURCES ${CMAKE_CURRENT_LIST_DIR}/utils_copy_test.cpp
          LIBS velm-common-utils SANDBOX)
