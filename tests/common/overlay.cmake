# Overlay layers and mounts, deployment configuration, container mount tables.
set(_overlay_libs velm-common-dirs velm-common-utils velm-ovconf-ovsettings)
velm_test(overlay-layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_layout_test.cpp
  LIBS ${_overlay_libs})
velm_test(overlay-mount SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_mount_test.cpp
  LIBS ${_overlay_libs} SANDBOX LABEL e2e)
velm_test(conf2-manager SOURCES ${CMAKE_CURRENT_LIST_DIR}/conf2_manager_test.cpp
  LIBS ${_overlay_libs} SANDBOX)
add_dependencies(conf2-manager ovconf2)
velm_test(sharedirs-tables SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharedirs_tables_test.cpp
  LIBS ${_overlay_libs} SANDBOX)
velm_test(overlay-bind SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_bind_test.cpp
  LIBS ${_overlay_libs} SANDBOX)
velm_test(sharedirs-deploy SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharedirs_deploy_test.cpp
  LIBS ${_overlay_libs} SANDBOX)
add_dependencies(overlay-bind ovconf2)
add_dependencies(sharedirs-deploy ovconf2)
velm_test(overlay-crun SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_crun_test.cpp
  LIBS ${_overlay_libs} SANDBOX LABEL e2e)
add_dependencies(overlay-crun ovconf2)
