# The dependency sorter: relation parsing, graph and order over in-memory tables, the command
# line against golden output, and real installs of a computed order.
velm_test(unit-depsort-relations SOURCES ${CMAKE_CURRENT_LIST_DIR}/depsort/dep_sort_relations_test.cpp
          LIBS velm-install-depsort)
velm_test(unit-depsort-order SOURCES ${CMAKE_CURRENT_LIST_DIR}/depsort/dep_sort_order_test.cpp
          LIBS velm-install-depsort)
