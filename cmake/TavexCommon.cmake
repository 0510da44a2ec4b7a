# Shared build settings: warnings, sanitizers, ccache, and helpers for the kit's targets.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_library(tavex_warnings INTERFACE)
target_compile_options(tavex_warnings INTERFACE -Wall -Wextra)

add_library(tavex_sanitize INTERFACE)
if(TAVEX_SANITIZE)
  target_compile_options(tavex_sanitize INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(tavex_sanitize INTERFACE -fsanitize=address,undefined)
endif()

# tavex_library(name [OBJECT] SOURCES ... DEPS ...): one library of the kit, rooted at tavexsdk/;
# shared, or with OBJECT a part of one.
function(tavex_library name)
  cmake_parse_arguments(ARG "OBJECT" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_OBJECT)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_library(${name} SHARED ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/tavexsdk")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} tavex_sanitize PRIVATE ${ARG_PRIVATE_DEPS}
                        tavex_warnings)
endfunction()

# tavex_test_env(out [VAR=value ...]): the environment every test runs with, followed by the given
# variables. In sanitizer builds LeakSanitizer reads config/lsan.supp, which names only system
# libraries, so that a leak of the kit's own code still fails its test.
# intercept_tls_get_addr=0: the runtime stops recording where each thread's blocks of thread-local
# data of loaded libraries (Mesa's driver, LLVM, plugins) lie. GCC 12's runtime guesses a block's
# bounds from a header that glibc no longer writes before it, and scanning the garbage bounds
# crashes the leak check at exit whenever a block lands 16 bytes into a page (test_utils_dynamic_tls).
# The blocks are still scanned: glibc allocates them with malloc from the dynamic linker, and
# LeakSanitizer treats the dynamic linker's allocations as reachable and scans what they hold.
set(TAVEX_LSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/config/lsan.supp:intercept_tls_get_addr=0")
function(tavex_test_env out)
  set(env "TAVEX_PACKAGE_DIR=${TAVEX_PACKAGE_BUILD_DIR}"
          "CYCLONEDDS_URI=file://${PROJECT_SOURCE_DIR}/config/cyclonedds-loopback.xml" ${ARGN})
  if(TAVEX_SANITIZE)
    list(APPEND env "LSAN_OPTIONS=${TAVEX_LSAN_OPTIONS}")
  endif()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

# tavex_test(name LABELS ... SOURCES ... DEPS ... [ENV ...] [SINGLE_PROCESS]): one GoogleTest
# executable under CTest. SINGLE_PROCESS registers the whole executable as one CTest test instead of
# one process per test case, for programs whose libraries take long to load (LibTorch: ~1 s each).
function(tavex_test name)
  cmake_parse_arguments(ARG "SINGLE_PROCESS" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock
                                        tavex_measure tavex_warnings tavex_sanitize)
  if(TAVEX_SANITIZE)
    # Interposes dlclose for every library of the test (see keep_modules.c). C, so no C++
    # precompiled header a test takes from a library applies to it.
    set(keep_modules "${PROJECT_SOURCE_DIR}/tests/support/keep_modules.c")
    target_sources(${name} PRIVATE "${keep_modules}")
    set_source_files_properties("${keep_modules}" TARGET_DIRECTORY ${name}
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    target_link_options(${name} PRIVATE "LINKER:--export-dynamic-symbol=dlclose")
  endif()
  target_compile_definitions(${name} PRIVATE
    TAVEX_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    TAVEX_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_SINGLE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
  else()
    # NO_PRETTY_VALUES: the kit names each value of a parameterised test (a name generator), and
    # CMake would append the value's printout to that name.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS NO_PRETTY_VALUES)
  endif()
  # The discovery script flattens list-valued PROPERTIES (so "utils;unit" would become the label
  # "utils" and a stray property), so labels and environment are set by a CTest include file read
  # after the discovered tests, where lists keep their form.
  tavex_test_env(env ${ARG_ENV})
  if(ARG_SINGLE_PROCESS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                                            ENVIRONMENT "${env}")
    return()
  endif()
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  # GENERATE, so that generator expressions in ENV (paths of helper programs) are resolved.
  file(GENERATE OUTPUT "${properties_file}" CONTENT
"if(${name}_TESTS)
  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${ARG_LABELS}]==]
    TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT [==[${env}]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()

# tavex_tests_matching(name regex what PROPERTIES...): sets PROPERTIES on the tests of tavex_test
# `name` whose names match `regex`, once they are discovered (`what` names the include file).
function(tavex_tests_matching name regex what)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_${what}.cmake")
  list(JOIN ARGN " " properties)
  file(WRITE "${file}"
"foreach(test IN LISTS ${name}_TESTS)
  if(test MATCHES [==[${regex}]==])
    set_tests_properties(\${test} PROPERTIES ${properties})
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# tavex_tests_run_serial(name regex): the tests of tavex_test `name` whose names match `regex` run
# alone. For DDS tests on the kit's own domain configuration, which leaves room for only about ten
# participants in domain 0: DDS tests running beside them could take every index.
function(tavex_tests_run_serial name regex)
  tavex_tests_matching(${name} "${regex}" serial RUN_SERIAL TRUE)
endfunction()

# tavex_tests_one_at_a_time(name regex): the tests of tavex_test `name` whose names match `regex`
# run one at a time, other tests beside them: for tests that may each take gigabytes.
function(tavex_tests_one_at_a_time name regex)
  tavex_tests_matching(${name} "${regex}" one_at_a_time RESOURCE_LOCK ${name}_one_at_a_time)
endfunction()
