# The security-library stand-ins, opened directly by their built files.
velm_test(security-standins-test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_standins_test.cpp
  LIBS dl)
add_dependencies(security-standins-test velm-standin-labelmgr velm-standin-exectl-wlist)
target_compile_definitions(security-standins-test PRIVATE
  LABELMGR_STANDIN="$<TARGET_FILE:velm-standin-labelmgr>"
  EXECTL_STANDIN="$<TARGET_FILE:velm-standin-exectl-wlist>")
