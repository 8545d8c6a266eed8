# Running what the build made, natively or under an emulator.
#
# ctest runs a test whose COMMAND is a target through
# CMAKE_CROSSCOMPILING_EMULATOR by itself. Everything else that starts a
# built program goes through these:
#   NQ_TARGET_RUN     a script that runs its arguments as a command: as they
#                     are natively, under the emulator in a cross build. Test
#                     scripts that start a built program take it as an argument.
#   NQ_TARGET_EXEC    the same for a program that finds its files from its
#                     argv[0] (nq_agent: "lib" beside itself): the emulator
#                     gives it its own path there, so the program cannot start
#                     itself again. Test programs know it as the definition
#                     NQ_TARGET_EXEC, "" natively (nq_add_test).
#   NQ_LUA_COMMAND    the target's Lua 5.2 interpreter as a command list
#                     (add_test(NAME x COMMAND ${NQ_LUA_COMMAND} test.lua)).
#   NQ_TIMEOUT_SCALE  test timeouts are multiplied by it (emulation is slower).
#   nq_add_golden_test  a program's output compared with a committed file.

set(NQ_TARGET_RUN ${CMAKE_BINARY_DIR}/nq-target-run)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(NQ_TIMEOUT_SCALE 4 CACHE STRING "Factor applied to test timeouts")
  find_program(NQ_LUA_INTERPRETER NAMES lua5.2 PATHS ${NQ_SYSROOT}/usr/bin NO_DEFAULT_PATH)
  # Without binfmt_misc the kernel cannot start a foreign program, so one that
  # starts itself again by its argv[0] (GoogleTest's "threadsafe" death
  # tests) would fail. The emulator therefore hands it nq-target-reexec as
  # argv[0], which runs the program named in NQ_TARGET_PROGRAM under the
  # emulator again.
  set(_nq_emulator "")
  foreach(arg ${CMAKE_CROSSCOMPILING_EMULATOR})
    string(APPEND _nq_emulator " '${arg}'")
  endforeach()
  set(_nq_reexec ${CMAKE_BINARY_DIR}/nq-target-reexec)
  string(CONFIGURE [=[#!/bin/sh
# nq-target-run PROGRAM [ARGS...]: runs a program built for @CMAKE_SYSTEM_PROCESSOR@ under qemu-user.
NQ_TARGET_PROGRAM=$1
export NQ_TARGET_PROGRAM
exec@_nq_emulator@ -0 '@_nq_reexec@' "$@"
]=] _nq_run_text @ONLY)
  string(CONFIGURE [=[#!/bin/sh
# A program started by nq-target-run starting itself again by its argv[0].
exec@_nq_emulator@ -0 "$0" "$NQ_TARGET_PROGRAM" "$@"
]=] _nq_reexec_text @ONLY)
  string(CONFIGURE [=[#!/bin/sh
# nq-target-exec PROGRAM [ARGS...]: runs a program built for @CMAKE_SYSTEM_PROCESSOR@ under qemu-user
# with PROGRAM as its argv[0].
exec@_nq_emulator@ "$@"
]=] _nq_exec_text @ONLY)
  set(NQ_TARGET_EXEC_DEFINITION ${CMAKE_BINARY_DIR}/nq-target-exec)
  # ctest runs test programs through the same script.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NQ_TARGET_RUN})
else()
  set(NQ_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to test timeouts")
  find_program(NQ_LUA_INTERPRETER NAMES lua5.2)
  set(_nq_run_text [=[#!/bin/sh
exec "$@"
]=])
  set(_nq_exec_text "${_nq_run_text}")
  set(NQ_TARGET_EXEC_DEFINITION "")
  set(_nq_reexec "")
endif()

# Writes an executable script only when its text changed.
function(nq_write_script path text)
  file(WRITE ${path}.in "${text}")
  file(COPY_FILE ${path}.in ${path} ONLY_IF_DIFFERENT)
  file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
nq_write_script(${NQ_TARGET_RUN} "${_nq_run_text}")
set(NQ_TARGET_EXEC ${CMAKE_BINARY_DIR}/nq-target-exec)
nq_write_script(${NQ_TARGET_EXEC} "${_nq_exec_text}")
if(_nq_reexec)
  nq_write_script(${_nq_reexec} "${_nq_reexec_text}")
endif()
if(NQ_LUA_INTERPRETER)
  set(NQ_LUA_COMMAND ${NQ_TARGET_RUN} ${NQ_LUA_INTERPRETER})
else()
  set(NQ_LUA_COMMAND "")
endif()

# nq_scaled_timeout(VAR SECONDS): VAR = SECONDS times NQ_TIMEOUT_SCALE.
function(nq_scaled_timeout var seconds)
  math(EXPR scaled "${seconds} * ${NQ_TIMEOUT_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# nq_add_golden_test(NAME name COMMAND target [args...] GOLDEN file)
# Runs the target (through the emulator in a cross build) and compares its
# standard output byte for byte with GOLDEN, a text file committed under
# tests/golden/ from a native run. Programs print the bytes of the files they
# made as hex, so a difference shows which byte of which file moved.
# NQ_GOLDEN_UPDATE=1 ctest -L golden rewrites the files from a native build.
function(nq_add_golden_test)
  cmake_parse_arguments(G "" "NAME;GOLDEN" "COMMAND" ${ARGN})
  list(POP_FRONT G_COMMAND program)
  nq_scaled_timeout(timeout 60)
  add_test(NAME ${G_NAME}
    COMMAND ${CMAKE_COMMAND} -DRUN=${NQ_TARGET_RUN} -DPROGRAM=$<TARGET_FILE:${program}>
      "-DARGS=${G_COMMAND}" -DGOLDEN=${G_GOLDEN} -DOUT=${CMAKE_CURRENT_BINARY_DIR}/${G_NAME}.out
      -DCROSS=${CMAKE_CROSSCOMPILING}
      -P ${PROJECT_SOURCE_DIR}/cmake/NqGoldenCompare.cmake)
  set_tests_properties(${G_NAME} PROPERTIES TIMEOUT ${timeout} LABELS golden)
endfunction()
