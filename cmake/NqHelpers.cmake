# nq_add_test(NAME SOURCES src... [LIBS lib...] [TIMEOUT s] [LABELS l...]
#             [PROPERTIES name value...])
# Builds one GoogleTest program; every test case in it becomes a ctest entry
# of its own, named NAME.Suite.Case, with the program's TIMEOUT (a death test
# or a forked child counts in its own case), LABELS and further PROPERTIES.
# The cases of one program never run at the same time (RESOURCE_LOCK NAME),
# as when the program ran them all, since they share fixed names and state.
function(nq_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  nq_scaled_timeout(T_TIMEOUT ${T_TIMEOUT})
  nq_scaled_timeout(discovery_timeout 60)
  add_executable(${name} ${T_SOURCES})
  nq_warnings(${name})
  # Every test may use the shared temporary folders (tests/common).
  target_link_libraries(${name} PRIVATE ${T_LIBS} nq_test_temp GTest::gtest GTest::gtest_main Threads::Threads)
  # How the test starts a program built for the target CPU (NqTargetRun.cmake).
  target_compile_definitions(${name} PRIVATE NQ_TARGET_EXEC="${NQ_TARGET_EXEC_DEFINITION}")
  # The cases are listed when ctest runs, not at build time: a cross or
  # sanitizer build then runs nothing while it builds.
  gtest_discover_tests(${name} TEST_PREFIX ${name}. DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${discovery_timeout}
    PROPERTIES TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK ${name} ${T_PROPERTIES})
  # Labels are a list, which the properties above cannot carry: they are set
  # on the listed cases (${name}_TESTS) by a file ctest reads after the listing.
  set_property(GLOBAL PROPERTY nq_test_labels_${name} "${T_LABELS}")
  if(T_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file} "set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# nq_no_cross(name Suite.Case...): those cases of the GoogleTest program
# `name` (nq_add_test, same folder) get the label no-cross as well, which the
# runs under qemu-user leave out (scripts/cross-test); say why beside the call.
# A case that is not there stops ctest, so a renamed one is noticed. A
# program that was not built (a build of other targets only) lists no cases
# and is passed over.
function(nq_no_cross name)
  get_property(labels GLOBAL PROPERTY nq_test_labels_${name})
  list(APPEND labels no-cross)
  set(text "if(DEFINED ${name}_TESTS)\n")
  foreach(case ${ARGN})
    string(APPEND text
      "  list(FIND ${name}_TESTS ${name}.${case} found)\n"
      "  if(found EQUAL -1)\n"
      "    message(FATAL_ERROR \"nq_no_cross: ${name} has no case ${case}\")\n"
      "  endif()\n"
      "  set_tests_properties(${name}.${case} PROPERTIES LABELS \"${labels}\")\n")
  endforeach()
  string(APPEND text "endif()\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_no_cross.cmake)
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# nq_hide_symbols(target): only names marked with default visibility are exported.
function(nq_hide_symbols target)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# nq_add_exports_test(target file): the dynamic symbols that the shared library
# defines must be exactly the names listed in file (one per line).
function(nq_add_exports_test target list_file)
  if(NQ_BUILD_TESTS)
    add_test(NAME ${target}_exports
      COMMAND env NM=${CMAKE_NM} ${CMAKE_SOURCE_DIR}/scripts/check-exports $<TARGET_FILE:${target}> ${list_file})
    set_tests_properties(${target}_exports PROPERTIES TIMEOUT 60)
  endif()
endfunction()

# nq_add_fuzzer(NAME SOURCES src... [LIBS lib...]): a libFuzzer target, built
# only with NQ_BUILD_FUZZ and clang; ctest runs it briefly as a smoke test.
function(nq_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT NQ_BUILD_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  add_dependencies(fuzzers ${name})
  nq_warnings(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS} nq_test_temp)
  if(NQ_BUILD_TESTS)
    add_test(NAME ${name}_smoke COMMAND ${name} -runs=20000 -max_total_time=20)
    set_tests_properties(${name}_smoke PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endfunction()
