velm_test(unit-pty-text SOURCES ${CMAKE_CURRENT_LIST_DIR}/pty_text_test.cpp LIBS velm-common-utils)
velm_test(unit-pty-runner SOURCES ${CMAKE_CURRENT_LIST_DIR}/pty_runner_test.cpp
          LIBS velm-common-utils)
velm_test(unit-pty-token SOURCES ${CMAKE_CURRENT_LIST_DIR}/pty_token_test.cpp
          LIBS velm-common-utils velm-common-dbus)
