# Running what the build made, natively or under an emulator.
#
# ctest runs a test whose COMMAND is a target through
# CMAKE_CROSSCOMPILING_EMULATOR by itself. Everything else that starts a
# built program goes through these:
#   NQ_TARGET_RUN     a script that runs its arguments as a command: as they
#                     are natively, under the emulator in a cross build. Test
#                     scripts that start a built program take it as an argument.
#   NQ_LUA_COMMAND    the target's Lua 5.2 interpreter as a command list
#                     (add_test(NAME x COMMAND ${NQ_LUA_COMMAND} test.lua)).
#   NQ_TIMEOUT_SCALE  test timeouts are multiplied by it (emulation is slower).
#   nq_add_golden_test  a program's output compared with a committed file.

if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(_nq_run_prefix "")
  foreach(arg ${CMAKE_CROSSCOMPILING_EMULATOR})
    string(APPEND _nq_run_prefix " '${arg}'")
  endforeach()
  set(NQ_TIMEOUT_SCALE 4 CACHE STRING "Factor applied to test timeouts")
  find_program(NQ_LUA_INTERPRETER NAMES lua5.2 PATHS ${NQ_SYSROOT}/usr/bin NO_DEFAULT_PATH)
else()
  set(_nq_run_prefix "")
  set(NQ_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to test timeouts")
  find_program(NQ_LUA_INTERPRETER NAMES lua5.2)
endif()
set(NQ_TARGET_RUN ${CMAKE_BINARY_DIR}/nq-target-run)
file(WRITE ${NQ_TARGET_RUN}.in "#!/bin/sh\nexec${_nq_run_prefix} \"$@\"\n")
file(COPY_FILE ${NQ_TARGET_RUN}.in ${NQ_TARGET_RUN} ONLY_IF_DIFFERENT)
file(CHMOD ${NQ_TARGET_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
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
