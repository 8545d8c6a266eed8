# What `cmake --install` lays out, and where.
#
# The two libraries go to the usual folders under the prefix (lib/<multiarch>,
# include, lib/<multiarch>/pkgconfig and cmake) so that host programs find them
# with pkg-config or find_package(). The agent is one self-contained tree: the
# program, "lib" with every library it loads (found through $ORIGIN, never
# through the system's search path), and the sample application module.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NQ_AGENT_INSTALL_DIR nq_agent CACHE STRING
  "Folder of the agent tree; a relative path is taken under the prefix")
set(NQ_SYSTEMD_UNIT_DIR "" CACHE STRING
  "Folder for nq_agent.service; empty: the agent tree")
set(NQ_AGENT_WORK_DIR "" CACHE STRING
  "Working folder the service names with -w; empty: \"work\" beside the program")

if(IS_ABSOLUTE "${NQ_AGENT_INSTALL_DIR}")
  set(NQ_AGENT_INSTALL_PATH "${NQ_AGENT_INSTALL_DIR}")
else()
  set(NQ_AGENT_INSTALL_PATH "${CMAKE_INSTALL_PREFIX}/${NQ_AGENT_INSTALL_DIR}")
endif()
if(NQ_SYSTEMD_UNIT_DIR STREQUAL "")
  set(NQ_SYSTEMD_UNIT_INSTALL_DIR "${NQ_AGENT_INSTALL_DIR}")
else()
  set(NQ_SYSTEMD_UNIT_INSTALL_DIR "${NQ_SYSTEMD_UNIT_DIR}")
endif()

# The update module and the relay library install themselves, with or
# without the agent, into the agent tree's "lib" (update.so finds the relay
# library beside it); the zourelay command finds the library there by its
# run path. The relay's units go beside the agent's when NQ_SYSTEMD_UNIT_DIR
# is given, else to lib/systemd/system under the prefix.
set(NQ_RELAY_LIB_DIR ${NQ_AGENT_INSTALL_DIR}/lib)
if(IS_ABSOLUTE "${NQ_AGENT_INSTALL_DIR}")
  set(NQ_RELAY_LIB_RPATH ${NQ_AGENT_INSTALL_DIR}/lib)
else()
  # Relative to the command, so that `cmake --install --prefix` elsewhere works.
  file(RELATIVE_PATH rel /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${NQ_RELAY_LIB_DIR})
  set(NQ_RELAY_LIB_RPATH "$ORIGIN/${rel}")
endif()
if(NQ_SYSTEMD_UNIT_DIR STREQUAL "")
  set(NQ_RELAY_UNIT_DIR lib/systemd/system)
else()
  set(NQ_RELAY_UNIT_DIR "${NQ_SYSTEMD_UNIT_DIR}")
endif()

# nq_install_library(target SOVERSION n [INCLUDE_SUBDIR dir]
#                    HEADER_ROOTS folder... HEADERS file...)
#
# Gives a shared library its SONAME (lib<name>.so.<SOVERSION>) and the
# release (major.minor.patch of the project) as file and package version, and
# installs it with its public headers (each a path relative to one of the
# include roots HEADER_ROOTS, kept as it is below INCLUDE_SUBDIR), dist/<target>.pc.in as
# <target>.pc and dist/<target>-config.cmake.in as the CMake package
# <target>, whose version file accepts requests of the same major version.
# Raise SOVERSION whenever an exported name changes meaning or goes away.
function(nq_install_library target)
  cmake_parse_arguments(L "" "SOVERSION;INCLUDE_SUBDIR" "HEADER_ROOTS;HEADERS" ${ARGN})
  set(L_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
  set_target_properties(${target} PROPERTIES VERSION ${L_VERSION} SOVERSION ${L_SOVERSION})
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

  set(include_root ${CMAKE_INSTALL_INCLUDEDIR})
  if(L_INCLUDE_SUBDIR)
    set(include_root ${include_root}/${L_INCLUDE_SUBDIR})
  endif()
  foreach(header ${L_HEADERS})
    unset(found)
    foreach(root ${L_HEADER_ROOTS})
      if(NOT found AND EXISTS ${root}/${header})
        set(found ${root}/${header})
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "nq_install_library(${target}): ${header} is in none of ${L_HEADER_ROOTS}")
    endif()
    get_filename_component(subdir ${header} DIRECTORY)
    install(FILES ${found} DESTINATION ${include_root}/${subdir})
  endforeach()

  # Values the templates use.
  set(NQ_LIB_VERSION ${L_VERSION})
  set(NQ_LIB_SOVERSION ${L_SOVERSION})
  set(NQ_LIB_INCLUDE_DIR ${include_root})
  set(NQ_LIB_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}${target}${CMAKE_SHARED_LIBRARY_SUFFIX}.${L_SOVERSION})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/install)
  configure_file(${PROJECT_SOURCE_DIR}/dist/${target}.pc.in ${out}/${target}.pc @ONLY)
  install(FILES ${out}/${target}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/dist/${target}-config.cmake.in
    ${out}/${target}-config.cmake INSTALL_DESTINATION ${cmake_dir}
    PATH_VARS CMAKE_INSTALL_LIBDIR NQ_LIB_INCLUDE_DIR)
  write_basic_package_version_file(${out}/${target}-config-version.cmake
    VERSION ${L_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${out}/${target}-config.cmake ${out}/${target}-config-version.cmake
    DESTINATION ${cmake_dir})
endfunction()
