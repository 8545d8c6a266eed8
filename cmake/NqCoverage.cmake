# NQ_COVERAGE=ON builds the deliverables and the stand-ins with gcc's
# --coverage, so that a test run leaves the .gcda counts gcovr reads
# (scripts/coverage). Tests, benchmarks and fuzz targets are not instrumented;
# every program is linked with the runtime that writes the counts, whose
# names stay inside each library so that the export checks still hold.
option(NQ_COVERAGE "Build the deliverables and stand-ins with gcc --coverage" OFF)
if(NQ_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "NQ_COVERAGE needs gcc, not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  if(NOT NQ_SANITIZE STREQUAL "")
    message(FATAL_ERROR "NQ_COVERAGE and NQ_SANITIZE do not go together")
  endif()
  add_link_options(--coverage LINKER:--exclude-libs,libgcov.a)
endif()

# Instruments the compiled targets defined in DIRS and in their subfolders
# inside src/ and standins/; called once every folder has been added.
function(nq_coverage_instrument)
  if(NOT NQ_COVERAGE)
    return()
  endif()
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        # Atomic counts: the libraries count from many threads at once.
        target_compile_options(${target} PRIVATE --coverage -fprofile-update=atomic)
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir ${subdirs})
      if(subdir MATCHES "^${PROJECT_SOURCE_DIR}/(src|standins)/")
        nq_coverage_instrument(${subdir})
      endif()
    endforeach()
  endforeach()
endfunction()
