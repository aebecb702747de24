# Project helpers: the installed places, module libraries, test executables and directory
# discovery.

# Where the installed files go. The system and its peers (dbus-daemon, polkitd, SANE, systemd)
# look for them at these fixed places, so none of them follows CMAKE_INSTALL_PREFIX; DESTDIR
# still stages them (the package build).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VELM_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(VELM_LIBDIR /usr/lib)
endif()
set(VELM_BINDIR /usr/bin)
set(VELM_LIBEXECDIR /usr/libexec/velm)
set(VELM_DATADIR /usr/share/velm)
set(VELM_SANEDIR ${VELM_LIBDIR}/sane)
set(VELM_CONFDIR /etc/velm)
set(VELM_DBUS_POLICYDIR /usr/share/dbus-1/system.d)
set(VELM_DBUS_SERVICEDIR /usr/share/dbus-1/system-services)
set(VELM_POLKIT_ACTIONDIR /usr/share/polkit-1/actions)
set(VELM_POLKIT_RULEDIR /usr/share/polkit-1/rules.d)
pkg_get_variable(VELM_UNITDIR systemd systemdsystemunitdir)
if(NOT VELM_UNITDIR)
  set(VELM_UNITDIR /lib/systemd/system)
endif()

# Adds every direct or second-level subdirectory of DIR ("." for the current one) that has a
# CMakeLists.txt.
function(velm_add_subdirectories dir)
  if(dir STREQUAL ".")
    set(base ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    set(base ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endif()
  file(GLOB children CONFIGURE_DEPENDS ${base}/*/CMakeLists.txt ${base}/*/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(child_dir ${child} DIRECTORY)
    add_subdirectory(${child_dir})
  endforeach()
endfunction()

# velm_module(<target> [LIBS ...]): a library of every .cpp in the current directory.
function(velm_module target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  # The instrumented build spends its time generating the same template instances (JSON, fmt,
  # strings) in every file of a module; one unit per module generates them once.
  if(VELM_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

# velm_test(<source> [SOURCES ...] [LIBS ...] [SANDBOX | ROOT] [E2E] [NO_PCH] [TIMEOUT s])
# One GoogleTest program of tests/<package>/<module>/<file>_test.cpp (SOURCES: more files of the
# same program), named
# <package>-<module>-<file> with "_" as "-"; the name is left in `test_target` for the caller.
# Labels: "unit" runs as any user, outside the sandbox; "sandbox" needs root, and SANDBOX runs
# the program inside tests/support/sandbox (ROOT runs it as it is); E2E adds "e2e". NO_PCH is for
# a program whose libraries impose flags of their own (Qt wants position-independent code): it
# gets no share of the tests' precompiled header.
function(velm_test source)
  cmake_parse_arguments(ARG "SANDBOX;ROOT;E2E;NO_PCH" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  if(NOT rel MATCHES "_test\\.cpp$")
    message(FATAL_ERROR "velm_test: ${rel} is not named <file>_test.cpp")
  endif()
  string(REGEX REPLACE "_test\\.cpp$" "" name ${rel})
  string(REPLACE "/" "-" name ${name})
  string(REPLACE "_" "-" name ${name})
  # The limit catches a hang, not slowness: on a shared machine under load a sanitizer build's
  # install tests took over 300 s.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  add_executable(${name} ${source} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velm-test-support ${ARG_LIBS})
  if(NOT ARG_NO_PCH AND VELM_TEST_PCH)
    # One precompiled header serves every test: all of them are built with the same flags.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_precompile_headers(${name} REUSE_FROM velm-test-pch)
  endif()
  if(ARG_SANDBOX)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/sandbox $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(ARG_SANDBOX OR ARG_ROOT)
    set(labels sandbox)
  else()
    set(labels unit)
  endif()
  if(ARG_E2E)
    list(APPEND labels e2e)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VELM_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELM_BINARY_DIR=${PROJECT_BINARY_DIR}")
  set(test_target ${name} PARENT_SCOPE)
endfunction()

# velm_soname(<var> <pkg-config prefix> <library name>): the soname of a library that
# pkg_check_modules(<prefix> ...) found, for a module that opens it on first use instead of
# linking it (common/loader).
function(velm_soname var prefix name)
  set(path "")
  foreach(lib IN LISTS ${prefix}_LINK_LIBRARIES)
    get_filename_component(base ${lib} NAME)
    if(base MATCHES "^lib${name}\\.so")
      set(path ${lib})
    endif()
  endforeach()
  if(NOT path)
    message(FATAL_ERROR "velm_soname: no lib${name}.so among ${${prefix}_LINK_LIBRARIES}")
  endif()
  velm_soname_of(soname ${path})
  set(${var} ${soname} PARENT_SCOPE)
endfunction()

# velm_soname_of(<var> <path>): the soname of the shared library at <path>.
function(velm_soname_of var path)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${path} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  string(REGEX MATCH "SONAME +([^ \n]+)" found "${dump}")
  if(NOT rc EQUAL 0 OR NOT found)
    message(FATAL_ERROR "velm_soname: no SONAME in ${path}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# velm_static_runtime(<target>): libstdc++ and libgcc linked in, their symbols kept private. A
# program that starts often (velm before every application, the CUPS wrappers) then skips
# loading and relocating libstdc++ at each start. The sanitizer and fuzz builds keep the shared
# runtime their instrumentation expects.
function(velm_static_runtime target)
  if(VELM_SANITIZE OR VELM_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                      "LINKER:--exclude-libs,ALL")
endfunction()
