velm_test(e2e-velm-cli SOURCES ${CMAKE_CURRENT_LIST_DIR}/velm_cli_test.cpp
  LIBS velm-common-errors velm-common-utils LABEL e2e SANDBOX)
target_compile_definitions(e2e-velm-cli PRIVATE VELM_BIN="$<TARGET_FILE:velm>")
add_dependencies(e2e-velm-cli velm ovconf2)
