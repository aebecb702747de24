# The dependency sorter: relation parsing, graph and order over in-memory tables, the command
# line against golden output, and real installs of a computed order.
velm_test(unit-depsort-relations SOURCES ${CMAKE_CURRENT_LIST_DIR}/depsort/dep_sort_relations_test.cpp
          LIBS velm-install-depsort)
velm_test(unit-depsort-order SOURCES ${CMAKE_CURRENT_LIST_DIR}/depsort/dep_sort_order_test.cpp
          LIBS velm-install-depsort)
velm_test(unit-depsort-analyze SOURCES ${CMAKE_CURRENT_LIST_DIR}/depsort/dep_sort_analyze_test.cpp
          LIBS velm-install-depsort velm-common-utils)
velm_test(e2e-depsort-cli SOURCES ${CMAKE_CURRENT_LIST_DIR}/depsort/dep_sort_cli_test.cpp
          LIBS velm-common-utils LABEL e2e)
target_compile_definitions(e2e-depsort-cli PRIVATE VELM_DEPSORT_BIN="$<TARGET_FILE:velm-depsort>")
add_dependencies(e2e-depsort-cli velm-depsort)
velm_test(e2e-depsort-install SOURCES ${CMAKE_CURRENT_LIST_DIR}/depsort/dep_sort_install_test.cpp
          LIBS velm-install-depsort velm-common-utils LABEL e2e SANDBOX)
