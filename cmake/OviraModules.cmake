# Helpers that keep every library and test target declared the same way.

# Warnings for the project's own code only; third-party headers come in as
# SYSTEM includes through their imported targets.
set(OVIRA_WARNINGS -Wall -Wextra -Wpedantic)

# ovira_layer(<target> MODULES <folder>... [LIBS <dep>...])
# Builds one static library from the sources of the listed module folders
# under src/app. Each folder is globbed non-recursively, so a sub-folder is
# a module of its own and must be listed where its layer is declared.
function(ovira_layer target)
  cmake_parse_arguments(L "" "" "MODULES;LIBS" ${ARGN})
  set(sources)
  foreach(module IN LISTS L_MODULES)
    file(GLOB module_sources CONFIGURE_DEPENDS
      "${OVIRA_APP_DIR}/${module}/*.cpp"
      "${OVIRA_APP_DIR}/${module}/*.h")
    list(APPEND sources ${module_sources})
  endforeach()
  set(cpp_sources ${sources})
  list(FILTER cpp_sources INCLUDE REGEX "\\.cpp$")
  if(NOT cpp_sources)
    # A layer whose modules are not written yet still carries its links.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${OVIRA_SRC_DIR}")
    target_link_libraries(${target} INTERFACE ${L_LIBS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${OVIRA_SRC_DIR}")
  target_compile_options(${target} PRIVATE ${OVIRA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${L_LIBS})
endfunction()

# Tests that run the reference server on MariaDB share one mariadbd per ctest
# run: the ctest fixture "mariadb" (server/CMakeLists.txt) starts it and
# writes where it is into this folder, named to the tests by
# OVIRA_TEST_MARIADB.
set(OVIRA_TEST_MARIADB_DIR "${CMAKE_BINARY_DIR}/test-mariadb")
set(OVIRA_TEST_MARIADB_PROPERTIES
  FIXTURES_REQUIRED mariadb ENVIRONMENT "OVIRA_TEST_MARIADB=${OVIRA_TEST_MARIADB_DIR}")

# ovira_test(<module> LIBS <dep>... [LABEL unit|integration|ui|e2e] [DIR <folder>] [OWN_MAIN]
#            [MARIADB])
# Without OWN_MAIN the test links GoogleTest's main; with it, the folder brings
# its own (for tests that need a Qt application object). MARIADB: its cases
# use the shared test MariaDB server.
# One GoogleTest executable per test folder (tests/<module> by default).
function(ovira_test module)
  cmake_parse_arguments(T "OWN_MAIN;MARIADB" "LABEL;DIR;TIMEOUT" "LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_DIR)
    set(T_DIR "${module}")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${OVIRA_TESTS_DIR}/${T_DIR}/*.cpp")
  if(NOT test_sources)
    return()
  endif()
  string(REPLACE "/" "_" name "${module}")
  set(target "test_${name}")
  add_executable(${target} ${test_sources})
  target_compile_options(${target} PRIVATE ${OVIRA_WARNINGS})
  target_include_directories(${target} PRIVATE "${OVIRA_SRC_DIR}" "${OVIRA_TESTS_DIR}")
  if(T_OWN_MAIN)
    set(main_lib)
  else()
    set(main_lib GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE ${T_LIBS} ovira_testsupport GTest::gtest GTest::gmock ${main_lib})
  target_compile_definitions(${target} PRIVATE
    OVIRA_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    OVIRA_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(extra_properties)
  if(T_MARIADB)
    set(extra_properties ${OVIRA_TEST_MARIADB_PROPERTIES})
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ${extra_properties}
    DISCOVERY_TIMEOUT 60)
endfunction()
