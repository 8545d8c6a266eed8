# Shared part of the cross toolchain files: Debian's cross compilers for
# NQ_CROSS_TRIPLE, the target's libraries from a private sysroot NQ_SYSROOT
# (packages unpacked there by scripts/cross-test, or built into it), and
# qemu-user to run what was built: ctest runs test programs through
# CMAKE_CROSSCOMPILING_EMULATOR, and scripts that start built programs go
# through the generated wrapper NQ_TARGET_RUN (see the top CMakeLists.txt).
#
# Expects NQ_CROSS_TRIPLE, NQ_CROSS_PROCESSOR and NQ_CROSS_QEMU to be set.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${NQ_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${NQ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${NQ_CROSS_TRIPLE}-g++)

# The sysroot comes from the command line, or from the environment when CMake
# re-reads this file inside try_compile projects.
if(NOT NQ_SYSROOT AND DEFINED ENV{NQ_SYSROOT})
  set(NQ_SYSROOT "$ENV{NQ_SYSROOT}")
endif()
if(NOT NQ_SYSROOT)
  message(FATAL_ERROR "Set NQ_SYSROOT to the folder holding the ${NQ_CROSS_TRIPLE} libraries "
                      "(scripts/cross-test prepares it).")
endif()
set(ENV{NQ_SYSROOT} "${NQ_SYSROOT}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NQ_SYSROOT)

# The C library and libstdc++ of Debian's cross packages, then the sysroot.
set(_nq_libc_root /usr/${NQ_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${_nq_libc_root} ${NQ_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${NQ_CROSS_TRIPLE})

# Debian keeps a few target-specific headers (OpenSSL's configuration, for
# one) in the multiarch folder, which the cross compiler does not search.
set(_nq_arch_include ${NQ_SYSROOT}/usr/include/${NQ_CROSS_TRIPLE})
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${_nq_arch_include})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${_nq_arch_include})

# The sysroot's library folders: where the linker finds the libraries that
# linked libraries need, and where the loader finds them under qemu.
set(NQ_SYSROOT_LIBDIRS
  ${NQ_SYSROOT}/lib/${NQ_CROSS_TRIPLE} ${NQ_SYSROOT}/usr/lib/${NQ_CROSS_TRIPLE}
  ${NQ_SYSROOT}/lib ${NQ_SYSROOT}/usr/lib)
set(_nq_rpath_link "")
foreach(_dir ${NQ_SYSROOT_LIBDIRS})
  string(APPEND _nq_rpath_link " -Wl,-rpath-link,${_dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_nq_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_nq_rpath_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_nq_rpath_link}")

# pkg-config answers for the target: only the sysroot's .pc files, with the
# sysroot put before every path they give.
set(ENV{PKG_CONFIG_LIBDIR}
  "${NQ_SYSROOT}/usr/lib/${NQ_CROSS_TRIPLE}/pkgconfig:${NQ_SYSROOT}/usr/lib/pkgconfig:${NQ_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${NQ_SYSROOT}")

# wxBase: the sysroot's wx-config script is a shell script and runs here;
# told the sysroot's prefix, it answers with the target's paths.
file(GLOB _nq_wx_config ${NQ_SYSROOT}/usr/lib/${NQ_CROSS_TRIPLE}/wx/config/*-unicode-3.2)
if(_nq_wx_config)
  list(GET _nq_wx_config 0 _nq_wx_config)
  set(wxWidgets_CONFIG_EXECUTABLE ${_nq_wx_config} CACHE FILEPATH "wx-config of the target")
  set(wxWidgets_CONFIG_OPTIONS --prefix=${NQ_SYSROOT}/usr CACHE STRING "")
endif()

find_program(NQ_CROSS_QEMU_PROGRAM ${NQ_CROSS_QEMU} REQUIRED)
string(REPLACE ";" ":" _nq_ld_path "${NQ_SYSROOT_LIBDIRS}")
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${NQ_CROSS_QEMU_PROGRAM} -L ${_nq_libc_root} -E LD_LIBRARY_PATH=${_nq_ld_path})
