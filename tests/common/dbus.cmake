velm_test(unit-dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbus_connection_test.cpp LIBS velm-common-dbus)
