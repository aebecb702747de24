# The .deb control reader, checked against dpkg-deb and dpkg on real archives.
velm_test(unit-deb-control SOURCES ${CMAKE_CURRENT_LIST_DIR}/deb/control_test.cpp
          LIBS velm-common-deb velm-common-utils)
