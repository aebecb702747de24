velm_test(e2e-sandbox SOURCES ${CMAKE_CURRENT_LIST_DIR}/sandbox_test.cpp LABEL e2e)
