# Warnings are set per target, on the project's own code only: outside
# projects and imported libraries built into this tree keep their own flags.
# NQ_WERROR (set by scripts/test and CI) makes them errors.

# nq_warnings(target...): the project's warnings for these targets' sources.
function(nq_warnings)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${NQ_WERROR}>:-Werror>)
    set_property(TARGET ${target} PROPERTY NQ_WARNINGS ON)
  endforeach()
endfunction()

# nq_check_warnings(): stops the configuration when a compiled target of the
# project was given no warnings, so that a new target cannot slip through.
function(nq_check_warnings)
  set(dirs ${ARGN})
  if(NOT dirs)
    set(dirs ${PROJECT_SOURCE_DIR})
  endif()
  foreach(dir ${dirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(sources ${target} SOURCES)
      get_target_property(checked ${target} NQ_WARNINGS)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
         AND NOT checked AND sources MATCHES "\\.(c|cpp)(;|$)")
        message(FATAL_ERROR "${target} (${dir}) has no warnings: call nq_warnings(${target})")
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    if(subdirs)
      nq_check_warnings(${subdirs})
    endif()
  endforeach()
endfunction()
