# Compiler launcher, warnings and sanitizers shared by every target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Most targets compile with a precompiled header, and ccache takes such a
  # compile only when told it may ignore the header's macros and time stamps:
  # without this nearly every object of a rebuild or another checkout missed.
  set(tolvan_ccache ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${tolvan_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${tolvan_ccache})
endif()

# A faster linker where the machine has one: mold, else lld, else the
# compiler's default. Linking the tests dominated incremental builds.
set(TOLVAN_LINKER "auto" CACHE STRING "Linker: auto (mold, then lld), mold, lld or default")
set_property(CACHE TOLVAN_LINKER PROPERTY STRINGS auto mold lld default)
if(TOLVAN_LINKER STREQUAL "auto")
  set(tolvan_linkers mold lld)
elseif(TOLVAN_LINKER STREQUAL "default")
  set(tolvan_linkers)
else()
  set(tolvan_linkers ${TOLVAN_LINKER})
endif()
include(CheckLinkerFlag)
set(tolvan_linker_found OFF)
set(TOLVAN_LINKER_IN_USE default)
foreach(ld IN LISTS tolvan_linkers)
  check_linker_flag(CXX -fuse-ld=${ld} TOLVAN_HAS_LINKER_${ld})
  if(TOLVAN_HAS_LINKER_${ld})
    add_link_options(-fuse-ld=${ld})
    message(STATUS "Linker: ${ld}")
    set(tolvan_linker_found ON)
    set(TOLVAN_LINKER_IN_USE ${ld})
    break()
  endif()
endforeach()
if(NOT tolvan_linker_found AND NOT TOLVAN_LINKER MATCHES "^(auto|default)$")
  message(FATAL_ERROR "TOLVAN_LINKER=${TOLVAN_LINKER}: the compiler cannot link with it")
endif()

# Every test program links the whole static app with its debug information: a
# Debug tree held about 12 GB of programs, mostly debug sections. The linker
# compresses them (zstd: half the size, a second per program; gdb reads them).
check_linker_flag(CXX LINKER:--compress-debug-sections=zstd TOLVAN_HAS_ZSTD_DEBUG_SECTIONS)
if(TOLVAN_HAS_ZSTD_DEBUG_SECTIONS)
  add_link_options($<$<CONFIG:Debug>:LINKER:--compress-debug-sections=zstd>)
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Werror)

# What Debian builds its packages with (dpkg-buildflags with every hardening
# feature: fortify, the stack protector, format checks, relro and BIND_NOW),
# with the preset's own optimisation and debug levels; and no folder of this
# machine inside the binaries (the build folder's generated sources too).
option(TOLVAN_DEBIAN_FLAGS "Debian's build flags, as its packages are built" OFF)
if(TOLVAN_DEBIAN_FLAGS)
  find_program(TOLVAN_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CXXFLAGS CFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${TOLVAN_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-O.?$|^-g$|^-ffile-prefix-map=")
    set(tolvan_debian_${kind} ${flags})
  endforeach()
  add_compile_options(${tolvan_debian_CPPFLAGS}
                      "$<$<COMPILE_LANGUAGE:CXX>:${tolvan_debian_CXXFLAGS}>"
                      "$<$<COMPILE_LANGUAGE:C>:${tolvan_debian_CFLAGS}>")
  add_link_options(${tolvan_debian_LDFLAGS})
  # The last matching map wins: the build folder, inside the sources, last.
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                      -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()
# Qt's lower-case keywords are macros ("slots" expands to nothing) and would
# rewrite our own names wherever a Qt header is seen, as it is through the
# precompiled header: Qt code uses Q_SIGNALS, Q_SLOTS and Q_EMIT.
add_compile_definitions(QT_NO_KEYWORDS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives on std::variant and coroutine frames at -O2,
  # and overlapping copies in std::string concatenation at -O3.
  add_compile_options(-Wno-maybe-uninitialized -Wno-dangling-pointer -Wno-restrict)
endif()

# g++ collects its own garbage each time its heap has doubled, from 128 MB
# on: a unity batch of the app or its tests grows past a gigabyte, and little
# of it is garbage. A floor of a gigabyte (in kB) cuts about 7 % of the
# compile's CPU for byte-identical objects, at up to a fifth more memory for
# mid-sized batches. CI's tree sets it; the others leave it empty, so that
# their compiler caches still hit.
# Why not higher (CI's tree, the 16 largest batches, peak RSS and CPU-s):
# the largest, the pages tests' first, takes 3.8 GiB and 137 s at 1 GB,
# 4.4 GiB and 132 s at 2 GB, 4.7 GiB and 130 s with no collection at all.
# All 16 at 2 GB: 26 s less CPU, 2 GiB more at their peaks. CI's two jobs
# would take it (two largest at once: 6.6 GiB at 1 GB, 7.5 at 2 GB, of 24),
# but with a job per core the eight app test batches, which become ready
# together, already peak at 19.8 GiB at 1 GB (21.9 at 2 GB) on a 23 GiB
# machine, and the fifteen largest at once at 33.5 GiB.
set(TOLVAN_GCC_HEAP_FLOOR "" CACHE STRING "g++'s heap size in kB before its first garbage collection (empty: g++'s own)")
if(TOLVAN_GCC_HEAP_FLOOR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=${TOLVAN_GCC_HEAP_FLOOR}>)
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Asio looks for clang's coroutines in <experimental/coroutine>, which
  # libstdc++ lacks; clang has the standard ones.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

set(TOLVAN_SANITIZE "" CACHE STRING "Sanitizers to build with, for example address,undefined")
if(TOLVAN_SANITIZE)
  add_compile_options(-fsanitize=${TOLVAN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TOLVAN_SANITIZE})
  if(TOLVAN_SANITIZE MATCHES "address")
    # Asio allocates with aligned_alloc only where libstdc++'s configuration
    # came before its own, so files differ, and a coroutine frame cached by
    # one is freed by another the other way: AddressSanitizer stops there.
    add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC)
  endif()
  if(TOLVAN_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang 14 cannot emit the function-type check into a coroutine's split
    # parts ("Cannot represent a difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
  if(TOLVAN_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are invisible to ThreadSanitizer; g++ warns about each one.
    add_compile_options(-Wno-tsan)
  endif()
  if(TOLVAN_SANITIZE MATCHES "thread")
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/tsan_timed_mutex.h>")
  endif()
endif()

# Precompiled headers for targets with many sources: the standard library,
# JSON, and whichever of Asio, QCoro and the Qt modules the target uses. The
# header is named through an include path, not by its own path, so that the
# precompiled header comes out the same in every checkout and ccache shares it.
option(TOLVAN_PCH "Precompile the outside headers (off: check that each file includes what it uses)" ON)
if(TOLVAN_PCH)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A header that does not fit a target's flags is parsed instead: slower, not wrong.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-error=invalid-pch>)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # ccache can cache clang's precompiled headers only without their time stamp.
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
  endif()
endif()

# tolvan_precompile(target [TESTS] [REUSE_FROM other]): TESTS adds GoogleTest;
# REUSE_FROM takes the other target's header, built with the same flags.
function(tolvan_precompile target)
  cmake_parse_arguments(P "TESTS" "REUSE_FROM" "" ${ARGN})
  if(NOT TOLVAN_PCH)
    return()
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch)
  if(P_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${P_REUSE_FROM})
  elseif(P_TESTS)
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<tolvan_test_pch.h$<ANGLE-R>>")
  else()
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<tolvan_pch.h$<ANGLE-R>>")
  endif()
endfunction()

# Unity builds: a batch of a target's sources compiles as one unit, so the
# heavy templates they all instantiate (JSON, Qt, QCoro, Asio, GoogleTest)
# are compiled once per batch instead of once per file. Off: every file on
# its own, which also checks that each file includes what it uses.
option(TOLVAN_UNITY "Compile the sources of each target in batches" ON)
set(TOLVAN_UNITY_BATCH 32 CACHE STRING "Sources per batch in a unity build")
# A test program's merged parts (tolvan_merge_test_parts) in larger batches:
# CI's tree takes 64. There the app, pages, services and e2e programs' batches
# went from ten to six, 638 to 524 CPU-s, the largest from 3.9 to 4.4 GiB,
# all of them at once from 23.8 to 17.5 GiB. At 128 the two left over merge
# too for only 11 s more, and more file-local names clash.
set(TOLVAN_TEST_UNITY_BATCH 32 CACHE STRING "Sources per batch of a test program's merged parts")
if(TOLVAN_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_MODE BATCH)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TOLVAN_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ exempts only the main file from this warning, and in a batch every
    # source is an included one: a coroutine frame or class of the file that
    # holds a file-local type is not the header mistake the warning is for.
    add_compile_options("$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>")
  endif()
endif()

# tolvan_unity_alone(target source...): these sources keep a unit of their
# own. File-local names (anonymous namespaces, static functions, file-scope
# aliases) of two files in one batch clash at compile time: give the helper a
# more specific name, or name the file here.
function(tolvan_unity_alone target)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Line tables only, for targets whose debug information nobody reads beyond
# backtraces and sanitizer reports (tests and their peers): a fifth less
# compile time and much smaller objects than full debug information.
macro(tolvan_line_tables_only)
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endmacro()

# Code of this folder exists only for the tests (test programs, their support
# libraries, fakes, the testbed's servers, the benchmarks' own code): in an
# optimised tree that builds the tests (CI's) it compiles without
# optimisation, since it runs once and -O3 about doubles its compile time.
# What the tests link of the product keeps the release flags. Call it at the
# top of the folder's CMakeLists.txt, before its targets.
macro(tolvan_test_only_code)
  if(TOLVAN_BUILD_TESTS)
    # Fortify needs the optimiser: without it glibc warns, and warnings fail.
    add_compile_options($<$<CONFIG:Release>:-O0> $<$<CONFIG:Release>:-U_FORTIFY_SOURCE>)
  endif()
  tolvan_link_objects_last()
endmacro()

# A program's own objects go after the libraries on its link line. Where both
# hold a copy of one inline function (a header's, a template's instance), the
# linker keeps the first: objects first, an optimised tree's test program
# ran the -O0 copy of its tests' objects also where the product's libraries
# call it, so tests did not run the code a user gets. mold finds an archive's
# members wherever it stands; ld and lld do not, and keep the old order
# (with them the test's copy is kept).
macro(tolvan_link_objects_last)
  if(TOLVAN_LINKER_IN_USE STREQUAL "mold")
    string(REPLACE "<OBJECTS> -o <TARGET> <LINK_LIBRARIES>" "-o <TARGET> <LINK_LIBRARIES> <OBJECTS>"
           CMAKE_CXX_LINK_EXECUTABLE "${CMAKE_CXX_LINK_EXECUTABLE}")
  endif()
endmacro()

# A build that runs only some tests (the sanitizer presets) builds only those.
set(TOLVAN_TEST_LABELS "" CACHE STRING
  "Build only the tests with a label that matches this regular expression (empty: all)")
# Narrower still, by name (CI's ThreadSanitizer stage): a folder's program
# then holds only the parts that run, not every test of the folder.
set(TOLVAN_TEST_NAMES "" CACHE STRING
  "Build only the tests whose name matches this regular expression (empty: all)")

# Whether a test with these labels (and this name, if given) is built here.
# tolvan_test_wanted(out [NAME name] label...)
function(tolvan_test_wanted out)
  cmake_parse_arguments(W "" "NAME" "" ${ARGN})
  set(wanted ON)
  if(TOLVAN_TEST_LABELS)
    set(wanted OFF)
    foreach(label IN LISTS W_UNPARSED_ARGUMENTS)
      if(label MATCHES "^(${TOLVAN_TEST_LABELS})$")
        set(wanted ON)
      endif()
    endforeach()
  endif()
  if(W_NAME AND TOLVAN_TEST_NAMES AND NOT W_NAME MATCHES "${TOLVAN_TEST_NAMES}")
    set(wanted OFF)
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# A module's tests, registered with CTest.
# tolvan_add_test(NAME name SOURCES ... LIBS ... [QT_MAIN] [GUI_MAIN] [OWN_PROGRAM]
#                 [OWN_MACHINE_FOLDERS] [LOOPBACK_ONLY] [EACH_SUITE|EACH_CASE] [LABELS ...]
#                 [ENV ...]
#                 [TIMEOUT s])
# QT_MAIN runs the tests inside a QCoreApplication, GUI_MAIN inside an
# offscreen QGuiApplication. OWN_PROGRAM keeps the test out of the folder's
# program, for tests that must not meet the others' libraries in one process
# (those that load the app library at run time, which registers the same QML
# modules as the copy linked for the others). OWN_MACHINE_FOLDERS gives the
# test empty machine folders of its own (program data, the services'
# sockets), for tests that run the real program and its service. LOOPBACK_ONLY
# runs the test (QT_MAIN or GUI_MAIN) and what it starts in a network
# namespace with only loopback, for tests whose app services would reach for
# the shipped deployment's hosts in the background. EACH_SUITE
# registers each test suite of the sources as a test of its own, name_Suite,
# with the whole time-out: long roads run side by side and each has its own
# limit. EACH_CASE does so for each case, name_Suite_Case, for a suite whose
# cases each take minutes.
#
# Each folder's tests share one program (linking dominated the build), but
# each test still runs in a process of its own with its own application,
# environment and time-out: CTest selects its cases with --gtest_filter. The
# test's name is an object library of its sources, so that compile
# definitions, options and dependencies set on it stay its own.
function(tolvan_add_test)
  cmake_parse_arguments(T "QT_MAIN;GUI_MAIN;OWN_PROGRAM;OWN_MACHINE_FOLDERS;LOOPBACK_ONLY;EACH_SUITE;EACH_CASE" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_library(${T_NAME} OBJECT ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  if(T_GUI_MAIN)
    set(main gui)
  elseif(T_QT_MAIN)
    set(main qt)
  else()
    set(main plain)
  endif()

  set(tests ${T_NAME})
  tolvan_test_wanted(wanted NAME ${T_NAME} ${T_LABELS})
  if(NOT wanted)
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    add_test(NAME ${T_NAME} COMMAND ${CMAKE_COMMAND} -E false)
    set_tests_properties(${T_NAME} PROPERTIES DISABLED ON)
  else()
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(MAKE_C_IDENTIFIER "${folder}" folder)
    set(program ${folder}_tests)
    if(T_OWN_PROGRAM)
      set(program ${T_NAME}_program)
    endif()
    if(NOT TARGET ${program})
      add_executable(${program})
      set_property(DIRECTORY APPEND PROPERTY TOLVAN_TEST_PROGRAMS ${program})
      get_property(scheduled DIRECTORY PROPERTY TOLVAN_TEST_PROGRAMS_SCHEDULED)
      if(NOT scheduled)
        set_property(DIRECTORY PROPERTY TOLVAN_TEST_PROGRAMS_SCHEDULED ON)
        cmake_language(DEFER CALL tolvan_finish_test_programs)
      endif()
    endif()
    set_property(TARGET ${program} APPEND PROPERTY TOLVAN_TEST_PARTS ${T_NAME})
    # Kept on the part: a test split by suite has no CTest test of the part's name.
    set_property(TARGET ${T_NAME} PROPERTY TOLVAN_TEST_PART_LABELS ${T_LABELS})
    set_property(TARGET ${program} APPEND PROPERTY TOLVAN_TEST_LIBS ${T_LIBS})
    if(NOT main STREQUAL "plain")
      set_property(TARGET ${program} PROPERTY TOLVAN_TEST_QT_MAIN ON)
    endif()
    tolvan_test_filter(filter ${T_SOURCES})
    set_property(TARGET ${program} APPEND PROPERTY TOLVAN_TEST_FILTERS "${filter}")
    if(T_EACH_SUITE OR T_EACH_CASE)
      string(REPLACE ":" ";" patterns "${filter}")
      set(tests)
      foreach(pattern IN LISTS patterns)
        if(NOT pattern MATCHES "^([A-Za-z_0-9]+)\\.([A-Za-z_0-9]+)$")
          message(FATAL_ERROR "tolvan_add_test: EACH_SUITE and EACH_CASE take plain TEST and TEST_F cases")
        endif()
        set(suite ${CMAKE_MATCH_1})
        if(T_EACH_CASE)
          set(suite ${CMAKE_MATCH_1}_${CMAKE_MATCH_2})
        endif()
        if(NOT "${T_NAME}_${suite}" IN_LIST tests)
          list(APPEND tests ${T_NAME}_${suite})
        endif()
        list(APPEND suite_${suite} ${pattern})
      endforeach()
      foreach(test IN LISTS tests)
        string(REPLACE "${T_NAME}_" "" suite "${test}")
        list(JOIN suite_${suite} ":" suite_filter)
        add_test(NAME ${test} COMMAND ${program} --tolvan-main=${main} --gtest_filter=${suite_filter})
      endforeach()
    else()
      add_test(NAME ${T_NAME} COMMAND ${program} --tolvan-main=${main} --gtest_filter=${filter})
    endif()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # A fresh tree has no timings yet: the longest-allowed tests start first,
  # so that a long road does not begin last and hold up the whole run.
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT} LABELS "${T_LABELS}")
  # The app's processes end with pages, QML engines and Qt's caches still held
  # (a route's waiter never resumes once the event loop is gone): the leak
  # check at exit would only list those. Memory errors are still fatal.
  if(TOLVAN_SANITIZE MATCHES "address" AND T_LABELS MATCHES "(^|;)(app|program|service)(;|$)")
    list(APPEND T_ENV "ASAN_OPTIONS=detect_leaks=0")
  endif()
  # Qt is not built with ThreadSanitizer: what it does inside itself (its
  # event queues, its mutexes) is invisible to it and would be reported as
  # races; the window's program and the service, Qt's, have the calls from
  # such libraries ignored. The core's keep every check.
  if(TOLVAN_SANITIZE MATCHES "thread" AND T_LABELS MATCHES "(^|;)(app|program|service)(;|$)")
    list(APPEND T_ENV
      "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp ignore_noninstrumented_modules=1")
  endif()
  if(T_OWN_MACHINE_FOLDERS)
    list(APPEND T_ENV "TOLVAN_TEST_OWN_MACHINE_FOLDERS=1")
  endif()
  if(T_LOOPBACK_ONLY)
    list(APPEND T_ENV "TOLVAN_TEST_LOOPBACK_ONLY=1")
  endif()
  if(T_ENV)
    set_tests_properties(${tests} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# The --gtest_filter that selects exactly the cases defined in these sources.
function(tolvan_test_filter out)
  set(ws "[ \t\r\n]*")
  set(id "[A-Za-z_0-9]+")
  set(macro "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)${ws}\\(${ws}(${id})${ws},${ws}(${id})")
  set(patterns)
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE)
    if(NOT path MATCHES "\\.(cc|cpp|cxx)$")
      continue()
    endif()
    # A case added to the file changes the filter: configure again then.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    string(REGEX MATCHALL "(^|\n)[ \t]*${macro}" cases "${text}")
    foreach(case IN LISTS cases)
      string(REGEX MATCH "${macro}" case "${case}")
      set(suite ${CMAKE_MATCH_2})
      set(name ${CMAKE_MATCH_3})
      if(CMAKE_MATCH_1 STREQUAL "TEST_P")
        list(APPEND patterns "*/${suite}.${name}/*")
      elseif(CMAKE_MATCH_1 STREQUAL "TYPED_TEST")
        list(APPEND patterns "${suite}/*.${name}")
      elseif(CMAKE_MATCH_1 STREQUAL "TYPED_TEST_P")
        list(APPEND patterns "*/${suite}/*.${name}")
      else()
        list(APPEND patterns "${suite}.${name}")
      endif()
    endforeach()
  endforeach()
  if(NOT patterns)
    message(FATAL_ERROR "tolvan_add_test: no TEST, TEST_F or TEST_P in ${ARGN}")
  endif()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# The precompiled header of a test program, shared by every program that
# sees the same outside libraries (tolvan_test_pch.h, which tests what the
# macros of their usage requirements say). The header must be built with no
# macro that a program lacks, and it may hold only libraries the program
# links: their headers leave references to them behind. NO_GTEST: the same
# header without GoogleTest, for programs that do not link it (the fuzz
# targets' drivers).
function(tolvan_test_pch_for out)
  cmake_parse_arguments(P "NO_GTEST" "" "" ${ARGN})
  set(key)
  set(seen)
  set(todo ${P_UNPARSED_ARGUMENTS})
  while(todo)
    list(POP_FRONT todo lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    foreach(module Core Gui Network Qml Quick)
      if(lib STREQUAL "Qt6::${module}")
        list(APPEND key ${module})
      endif()
    endforeach()
    if(lib STREQUAL "QCoro6::Core")
      list(APPEND key QCoro)
    endif()
    get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
    if(defs AND "ASIO_STANDALONE" IN_LIST defs)
      list(APPEND key Asio)
    endif()
    get_target_property(type ${lib} TYPE)
    get_target_property(imported ${lib} IMPORTED)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT imported)
      get_target_property(deps ${lib} LINK_LIBRARIES)
      if(deps)
        list(APPEND todo ${deps})
      endif()
    endif()
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES key)
  list(SORT key)
  list(JOIN key "_" name)
  if(NOT name)
    set(name plain)
  endif()
  set(pch tolvan_test_pch_${name})
  if(P_NO_GTEST)
    set(pch tolvan_plain_pch_${name})
  endif()
  if(NOT TARGET ${pch})
    set(source ${CMAKE_BINARY_DIR}/tests/${pch}.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// The precompiled header's own object.\n")
    endif()
    add_library(${pch} OBJECT ${source})
    if(NOT P_NO_GTEST)
      target_link_libraries(${pch} PRIVATE GTest::gtest GTest::gmock)
    endif()
    target_include_directories(${pch} PRIVATE ${PROJECT_SOURCE_DIR})
    foreach(part IN LISTS key)
      if(part STREQUAL "Asio")
        target_compile_definitions(${pch} PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
      elseif(part STREQUAL "QCoro")
        target_link_libraries(${pch} PRIVATE QCoro6::Core)
      else()
        target_link_libraries(${pch} PRIVATE Qt6::${part})
      endif()
    endforeach()
    if(P_NO_GTEST)
      tolvan_precompile(${pch})
    else()
      tolvan_precompile(${pch} TESTS)
    endif()
    # Its one source is empty: nothing to batch.
    set_target_properties(${pch} PROPERTIES UNITY_BUILD OFF)
  endif()
  set(${out} ${pch} PARENT_SCOPE)
endfunction()

# tolvan_merge_test_parts(program pch parts libs): the parts of a program
# whose compile settings agree compile as one object library, so that their
# sources share unity batches: each batch instantiates GoogleTest, Qt, QCoro
# and JSON afresh, which outweighed the test files' own code while each part,
# mostly of one to three files, was a batch of its own. The merged parts'
# macros reach each other's files; a part whose macro clashes with another's
# (the same name, another value), or that must not be batched, keeps its own
# target. Each merged part is marked with TOLVAN_TEST_MERGED_INTO.
function(tolvan_merge_test_parts program pch parts libs)
  set(keys)
  foreach(part IN LISTS parts)
    get_target_property(sources ${part} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    get_target_property(unity ${part} UNITY_BUILD)
    if(sources OR NOT unity OR NOT TOLVAN_UNITY)
      continue()
    endif()
    # Every part is compiled against all the program's libraries anyway:
    # only a library linked to the part beyond those sets it apart.
    get_target_property(own_libs ${part} LINK_LIBRARIES)
    list(REMOVE_ITEM own_libs ${libs} GTest::gtest GTest::gmock)
    set(key "${own_libs};")
    foreach(property COMPILE_OPTIONS INCLUDE_DIRECTORIES AUTOMOC COMPILE_FEATURES)
      get_target_property(value ${part} ${property})
      string(APPEND key "${property}=${value};")
    endforeach()
    string(MD5 key "${key}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
    endif()
    list(APPEND members_${key} ${part})
  endforeach()
  set(index 0)
  foreach(key IN LISTS keys)
    # Macros by name: a second value for a name keeps that part apart.
    set(chosen)
    set(names)
    set(values)
    foreach(part IN LISTS members_${key})
      get_target_property(defs ${part} COMPILE_DEFINITIONS)
      if(NOT defs)
        set(defs)
      endif()
      set(clash OFF)
      foreach(def IN LISTS defs)
        string(REGEX REPLACE "=.*" "" name "${def}")
        list(FIND names "${name}" at)
        if(at GREATER -1)
          list(GET values ${at} seen)
          if(NOT seen STREQUAL def)
            set(clash ON)
          endif()
        endif()
      endforeach()
      if(clash)
        continue()
      endif()
      foreach(def IN LISTS defs)
        string(REGEX REPLACE "=.*" "" name "${def}")
        if(NOT name IN_LIST names)
          list(APPEND names "${name}")
          list(APPEND values "${def}")
        endif()
      endforeach()
      list(APPEND chosen ${part})
    endforeach()
    list(LENGTH chosen count)
    if(count LESS 2)
      continue()
    endif()
    set(unit ${program}_unit${index})
    math(EXPR index "${index} + 1")
    add_library(${unit} OBJECT)
    set_property(TARGET ${unit} PROPERTY UNITY_BUILD_BATCH_SIZE ${TOLVAN_TEST_UNITY_BATCH})
    list(GET chosen 0 first)
    foreach(property INCLUDE_DIRECTORIES COMPILE_OPTIONS AUTOMOC COMPILE_FEATURES)
      get_target_property(value ${first} ${property})
      if(value)
        set_property(TARGET ${unit} PROPERTY ${property} "${value}")
      endif()
    endforeach()
    get_target_property(own_libs ${first} LINK_LIBRARIES)
    target_link_libraries(${unit} PRIVATE ${own_libs} ${libs} GTest::gtest GTest::gmock)
    target_compile_definitions(${unit} PRIVATE ${values})
    foreach(part IN LISTS chosen)
      get_target_property(sources ${part} SOURCES)
      target_sources(${unit} PRIVATE ${sources})
      set_property(TARGET ${part} PROPERTY TOLVAN_TEST_MERGED_INTO ${unit})
    endforeach()
    tolvan_precompile(${unit} REUSE_FROM ${pch})
    target_link_libraries(${program} PRIVATE ${unit})
  endforeach()
endfunction()

# The static libraries of the product (outside tests/, testbed/ and bench/)
# among these libraries and everything they link.
function(tolvan_product_static_libraries out)
  set(found)
  set(seen)
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} LINK_LIBRARIES)
      if(deps)
        list(APPEND todo ${deps})
      endif()
    endif()
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND todo ${deps})
    endif()
    get_target_property(dir ${lib} SOURCE_DIR)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
    if(type STREQUAL "STATIC_LIBRARY" AND NOT dir MATCHES "^(tests|testbed|bench)(/|$)")
      list(APPEND found ${lib})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Links each folder's program from its tests, once the folder has named them
# all, and checks that every case of the program runs in exactly one test.
# Whether the libraries `ARGN` or what they link reach the target `wanted`.
function(tolvan_links_reach out wanted)
  set(queue ${ARGN})
  set(seen)
  set(${out} OFF PARENT_SCOPE)
  while(queue)
    list(POP_FRONT queue lib)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib STREQUAL wanted)
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    get_target_property(linked ${lib} INTERFACE_LINK_LIBRARIES)
    if(linked)
      list(APPEND queue ${linked})
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(linked ${lib} LINK_LIBRARIES)
      if(linked)
        list(APPEND queue ${linked})
      endif()
    endif()
  endwhile()
endfunction()

function(tolvan_finish_test_programs)
  get_property(programs DIRECTORY PROPERTY TOLVAN_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    get_target_property(parts ${program} TOLVAN_TEST_PARTS)
    get_target_property(libs ${program} TOLVAN_TEST_LIBS)
    get_target_property(qt_main ${program} TOLVAN_TEST_QT_MAIN)
    if(NOT libs)
      set(libs)
    endif()
    if(TOLVAN_LINKER_IN_USE STREQUAL "mold")
      # The product's libraries lead the link line, before the test-only
      # ones (support code, the testbed's servers): of two copies of one
      # inline function the program keeps the first (see
      # tolvan_link_objects_last).
      tolvan_product_static_libraries(product ${libs})
      target_link_libraries(${program} PRIVATE ${product})
    endif()
    # A program that links the app's services runs on a deployment of its own
    # (tests/app/support/own_deployment.h), never the shipped one's hosts.
    if(TARGET tolvan_app_test_deployment)
      tolvan_links_reach(app_services tolvan_app_services ${libs})
      if(app_services)
        target_link_libraries(${program} PRIVATE tolvan_app_test_deployment)
      endif()
    endif()
    if(qt_main)
      set(main tolvan_qt_test_main)
    else()
      set(main tolvan_plain_test_main)
    endif()
    tolvan_test_pch_for(pch ${libs} ${main} GTest::gtest GTest::gmock)
    tolvan_merge_test_parts(${program} ${pch} "${parts}" "${libs};${main}")
    set(labels)
    foreach(part IN LISTS parts)
      target_link_libraries(${part} PRIVATE ${libs} ${main})
      tolvan_precompile(${part} REUSE_FROM ${pch})
      # The header is C++: C sources of a test go without it, and outside the
      # batches (a C batch would look for a C header the owner lacks).
      get_target_property(sources ${part} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.c$")
      if(sources)
        set_source_files_properties(${sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                                          SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
      get_target_property(merged ${part} TOLVAN_TEST_MERGED_INTO)
      if(merged)
        # Built only on its own request: its sources compile in the merged unit.
        set_target_properties(${part} PROPERTIES EXCLUDE_FROM_ALL ON)
      else()
        target_link_libraries(${program} PRIVATE ${part})
      endif()
      # What a test runs (a peer program, a library it loads) is a dependency
      # of its part, an object library, whose compile steps wait for the
      # dependency's headers only: the program must wait for the whole.
      get_target_property(runs ${part} MANUALLY_ADDED_DEPENDENCIES)
      if(runs)
        add_dependencies(${program} ${runs})
        if(merged)
          add_dependencies(${merged} ${runs})
        endif()
      endif()
      get_target_property(part_labels ${part} TOLVAN_TEST_PART_LABELS)
      if(part_labels)
        list(APPEND labels ${part_labels})
      endif()
    endforeach()
    target_link_libraries(${program} PRIVATE ${main})
    list(REMOVE_DUPLICATES labels)

    get_target_property(filters ${program} TOLVAN_TEST_FILTERS)
    string(REPLACE ";" "\n" filters "${filters}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${program}_filters.txt "${filters}\n")
    add_test(NAME ${program}_cases COMMAND ${CMAKE_COMMAND}
      -DPROGRAM=$<TARGET_FILE:${program}> -DFILTERS=${CMAKE_CURRENT_BINARY_DIR}/${program}_filters.txt
      -P ${PROJECT_SOURCE_DIR}/cmake/check_test_filters.cmake)
    set_tests_properties(${program}_cases PROPERTIES LABELS "${labels}" TIMEOUT 60)
  endforeach()
endfunction()
