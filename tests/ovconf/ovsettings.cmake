# The settings binding: boundary conversions and lookup without the library, then loading and the
# whole object interface against the libovconf2 stand-in, installed in the sandbox.
set(ovconf_tests ${CMAKE_CURRENT_LIST_DIR})

velm_test(unit-ovsettings-boundary SOURCES ${ovconf_tests}/ovsettings_boundary_test.cpp
  LIBS velm-ovconf-ovsettings)

add_executable(ovconf-probe ${ovconf_tests}/ovconf_probe.cpp)
target_link_libraries(ovconf-probe PRIVATE velm-common-utils velm-ovconf-ovsettings)

velm_test(unit-ovsettings-load SOURCES ${ovconf_tests}/ovsettings_load_test.cpp SANDBOX)
target_compile_definitions(unit-ovsettings-load PRIVATE
  OVCONF_PROBE="$<TARGET_FILE:ovconf-probe>"
  OVCONF2_WITHOUT_LIST_VERSIONS="$<TARGET_FILE:ovconf2-without-list-versions>"
  OVCONF2_WITHOUT_TWO="$<TARGET_FILE:ovconf2-without-two>"
  OVCONF2_BUILT="$<TARGET_FILE:ovconf2>")
add_dependencies(unit-ovsettings-load ovconf-probe ovconf2 ovconf2-without-list-versions
  ovconf2-without-two)

velm_test(unit-ovsettings-store SOURCES ${ovconf_tests}/ovsettings_store_test.cpp
  LIBS velm-ovconf-ovsettings SANDBOX)
add_dependencies(unit-ovsettings-store ovconf2)
