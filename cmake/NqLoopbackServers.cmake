# Loopback servers for tests (tests/support/loopback_servers.py): nginx over
# HTTP and HTTPS, tinyproxy without and with credentials, microsocks and a
# scripted fault server, on free ports of 127.0.0.1, as a ctest fixture.
#
#   nq_add_loopback_servers(FIXTURE name [WHAT nginx,faults,...] [ROOT folder])
#     registers name_start (FIXTURES_SETUP) and name_stop (FIXTURES_CLEANUP).
#     The servers serve ROOT (default: <binary dir>/name.site, created empty);
#     tests write their sources there. Sets name_ENV_FILE (the servers.env the
#     start writes) and name_ROOT in the caller's scope.
#   nq_use_loopback_servers(TEST test... FIXTURE name)
#     makes the tests require the fixture and hands them the state file in
#     the environment variable NQ_LOOPBACK_ENV.

find_program(NQ_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(NQ_PYTHON3 NAMES python3)
set(NQ_LOOPBACK_SERVERS ${CMAKE_CURRENT_LIST_DIR}/../tests/support/loopback_servers.py)

function(nq_add_loopback_servers)
  cmake_parse_arguments(L "" "FIXTURE;WHAT;ROOT" "" ${ARGN})
  if(NOT L_FIXTURE)
    message(FATAL_ERROR "nq_add_loopback_servers: FIXTURE is required")
  endif()
  if(NOT L_WHAT)
    set(L_WHAT nginx,tinyproxy,tinyproxy-auth,microsocks,faults)
  endif()
  if(NOT L_ROOT)
    set(L_ROOT ${CMAKE_CURRENT_BINARY_DIR}/${L_FIXTURE}.site)
  endif()
  set(state ${CMAKE_CURRENT_BINARY_DIR}/${L_FIXTURE}.servers)
  # The servers stop by themselves when ctest (the starter's parent) ends,
  # should the cleanup never run.
  add_test(NAME ${L_FIXTURE}_start
    COMMAND ${NQ_PYTHON3} ${NQ_LOOPBACK_SERVERS} start --dir ${state} --root ${L_ROOT}
      --what ${L_WHAT} --timeout 30 --lifetime 3600)
  add_test(NAME ${L_FIXTURE}_stop
    COMMAND ${NQ_PYTHON3} ${NQ_LOOPBACK_SERVERS} stop --dir ${state})
  nq_scaled_timeout(timeout 60)
  set_tests_properties(${L_FIXTURE}_start PROPERTIES FIXTURES_SETUP ${L_FIXTURE} TIMEOUT ${timeout})
  set_tests_properties(${L_FIXTURE}_stop PROPERTIES FIXTURES_CLEANUP ${L_FIXTURE} TIMEOUT ${timeout})
  set_property(GLOBAL PROPERTY NQ_LOOPBACK_ENV_${L_FIXTURE} ${state}/servers.env)
  set(${L_FIXTURE}_ENV_FILE ${state}/servers.env PARENT_SCOPE)
  set(${L_FIXTURE}_ROOT ${L_ROOT} PARENT_SCOPE)
endfunction()

function(nq_use_loopback_servers)
  cmake_parse_arguments(L "" "FIXTURE" "TEST" ${ARGN})
  get_property(env_file GLOBAL PROPERTY NQ_LOOPBACK_ENV_${L_FIXTURE})
  if(NOT env_file)
    message(FATAL_ERROR "nq_use_loopback_servers: no fixture ${L_FIXTURE} (nq_add_loopback_servers first)")
  endif()
  set_property(TEST ${L_TEST} APPEND PROPERTY FIXTURES_REQUIRED ${L_FIXTURE})
  set_property(TEST ${L_TEST} APPEND PROPERTY ENVIRONMENT NQ_LOOPBACK_ENV=${env_file})
endfunction()
