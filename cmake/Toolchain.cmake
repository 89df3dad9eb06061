# Compiler launcher, warnings and sanitizers shared by every target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives on std::variant and coroutine frames at -O2.
  add_compile_options(-Wno-maybe-uninitialized -Wno-dangling-pointer)
endif()

set(TOLVAN_SANITIZE "" CACHE STRING "Sanitizers to build with, for example address,undefined")
if(TOLVAN_SANITIZE)
  add_compile_options(-fsanitize=${TOLVAN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TOLVAN_SANITIZE})
  if(TOLVAN_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are invisible to ThreadSanitizer; g++ warns about each one.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# A module's tests: one executable per folder, registered with CTest.
# tolvan_add_test(NAME name SOURCES ... LIBS ... [QT_MAIN] [GUI_MAIN] [LABELS ...] [ENV ...])
# QT_MAIN runs the tests inside a QCoreApplication, GUI_MAIN inside an
# offscreen QGuiApplication.
function(tolvan_add_test)
  cmake_parse_arguments(T "QT_MAIN;GUI_MAIN" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_GUI_MAIN)
    set(main tolvan_gui_test_main)
  elseif(T_QT_MAIN)
    set(main tolvan_qt_test_main)
  else()
    set(main GTest::gtest_main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${main} GTest::gtest GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()
