# Project helpers: module libraries, test executables and directory discovery.

# Adds every direct or second-level subdirectory of DIR that has a CMakeLists.txt.
function(velm_add_subdirectories dir)
  file(GLOB children CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/CMakeLists.txt
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/*/CMakeLists.txt)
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
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

# velm_test(<name> SOURCES ... [LIBS ...] [SANDBOX] [LABEL unit|e2e] [TIMEOUT s])
# A GoogleTest executable run by CTest; SANDBOX runs it inside tests/support/sandbox.
function(velm_test name)
  cmake_parse_arguments(ARG "SANDBOX" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velm-test-support GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  if(ARG_SANDBOX)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/sandbox $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VELM_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELM_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
