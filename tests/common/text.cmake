# The UTF-8 module: validation, decoding one code point, and the two ways of repair.
velm_test(unit-text-utf8 SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_utf8_test.cpp LIBS velm-common-text)
