# bt_test(<name> SOURCES <files...> [LIBS <libs...>] [ENV <VAR=value...>]
#         [NO_MAIN])
#
# Adds a GoogleTest binary and registers it with CTest, so that adding a test
# file is one line. Links GoogleTest's main unless NO_MAIN is given.
function(bt_test name)
  cmake_parse_arguments(T "NO_MAIN" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock ${T_LIBS})
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS})
  endif()
  # Under emulation the death tests' re-executed child goes through the
  # emulator too (platform/testing/src/emulated_execv.cc).
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    target_link_libraries(${name} PRIVATE bt_emulated_execv)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# bt_hal_module(<target> SOURCES <files...> [LIBS <libs...>])
#
# Builds a loadable HAL module: a shared object named <target>.so in the
# module directory, with hidden visibility so that only the entry symbol
# (BT_HAL_EXPORT) is exported.
function(bt_hal_module target)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${M_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${target}
    LIBRARY_OUTPUT_DIRECTORY ${BT_MODULE_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE bt_hal_headers Threads::Threads ${M_LIBS})
endfunction()
