# nq_add_test(NAME SOURCES src... [LIBS lib...] [TIMEOUT s] [LABELS l...])
# Builds one GoogleTest program and registers it with ctest under a timeout.
function(nq_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  nq_scaled_timeout(T_TIMEOUT ${T_TIMEOUT})
  add_executable(${name} ${T_SOURCES})
  # Every test may use the shared temporary folders (tests/common).
  target_link_libraries(${name} PRIVATE ${T_LIBS} nq_test_temp GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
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
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(NQ_BUILD_TESTS)
    add_test(NAME ${name}_smoke COMMAND ${name} -runs=20000 -max_total_time=20)
    set_tests_properties(${name}_smoke PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endfunction()
