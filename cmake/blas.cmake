# The BLAS every target of the project links, found in one place.
#
#   KRYLOM_BLAS=scipy-openblas (default)  the OpenBLAS of the PyPI package
#       scipy-openblas32 (a build requirement and a runtime dependency of the
#       Python package): 32-bit integers, every symbol prefixed scipy_, a
#       threaded build whose threads the modules hold to one. The extensions
#       find it at run time through an rpath relative to themselves, into
#       the package's lib folder beside them in site-packages.
#   KRYLOM_BLAS=system  an installed OpenBLAS with its CBLAS header, the serial
#       build preferred (Debian: libopenblas-serial-dev); for CPython 2.7, for
#       PETSc builds and for distribution packagers.
#
# Gives the target krylom::blas (include directories, library, and the
# definition KRYLOM_BLAS_SCIPY that src/common/blas_library.hpp maps the
# prefix by) and krylom_blas_rpath(target, dir), which points an installed
# target in site-packages/<dir> at the package's library.
set(KRYLOM_BLAS "scipy-openblas" CACHE STRING "BLAS library: scipy-openblas or system")
set_property(CACHE KRYLOM_BLAS PROPERTY STRINGS scipy-openblas system)
if(TARGET krylom::blas)
  return()
endif()
add_library(krylom::blas INTERFACE IMPORTED)

if(KRYLOM_BLAS STREQUAL "scipy-openblas")
  if(NOT Python_EXECUTABLE)
    find_package(Python REQUIRED COMPONENTS Interpreter)
  endif()
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import scipy_openblas32 as s; print(s.get_lib_dir())"
    OUTPUT_VARIABLE KRYLOM_SCIPY_OPENBLAS_LIB OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _krylom_status ERROR_QUIET)
  if(NOT _krylom_status EQUAL 0 OR NOT EXISTS "${KRYLOM_SCIPY_OPENBLAS_LIB}")
    message(FATAL_ERROR
      "KRYLOM_BLAS=scipy-openblas: the package scipy-openblas32 is not importable by "
      "${Python_EXECUTABLE}. Install it (pip install scipy-openblas32), or build with the "
      "system's OpenBLAS: -DKRYLOM_BLAS=system (pip: -C cmake.define.KRYLOM_BLAS=system).")
  endif()
  find_package(OpenBLAS CONFIG REQUIRED PATHS "${KRYLOM_SCIPY_OPENBLAS_LIB}/cmake/openblas"
               NO_DEFAULT_PATH)
  target_link_libraries(krylom::blas INTERFACE OpenBLAS::OpenBLAS)
  target_compile_definitions(krylom::blas INTERFACE KRYLOM_BLAS_SCIPY)
  message(STATUS "BLAS: ${OpenBLAS_LIBRARIES} (scipy-openblas32 ${OpenBLAS_VERSION})")
elseif(KRYLOM_BLAS STREQUAL "system")
  find_path(CBLAS_INCLUDE_DIR cblas.h
    PATHS /usr/include/x86_64-linux-gnu/openblas-serial /usr/include/aarch64-linux-gnu/openblas-serial
          /usr/include/openblas
    NO_DEFAULT_PATH)
  find_path(CBLAS_INCLUDE_DIR cblas.h)
  find_library(OPENBLAS_LIBRARY NAMES openblas
    PATHS /usr/lib/x86_64-linux-gnu/openblas-serial /usr/lib/aarch64-linux-gnu/openblas-serial
    NO_DEFAULT_PATH)
  find_library(OPENBLAS_LIBRARY NAMES openblas)
  if(NOT CBLAS_INCLUDE_DIR OR NOT OPENBLAS_LIBRARY)
    message(FATAL_ERROR "KRYLOM_BLAS=system: OpenBLAS with CBLAS not found "
                        "(Debian: apt-get install libopenblas-serial-dev)")
  endif()
  target_include_directories(krylom::blas INTERFACE ${CBLAS_INCLUDE_DIR})
  target_link_libraries(krylom::blas INTERFACE ${OPENBLAS_LIBRARY})
  message(STATUS "BLAS: ${OPENBLAS_LIBRARY} (system)")
else()
  message(FATAL_ERROR "KRYLOM_BLAS must be scipy-openblas or system, not '${KRYLOM_BLAS}'")
endif()

# An extension installed into site-packages/<dir> ("." for site-packages
# itself) finds the scipy-openblas32 library through an rpath relative to its
# own location; the system's library needs none.
function(krylom_blas_rpath target dir)
  if(KRYLOM_BLAS STREQUAL "scipy-openblas")
    if(dir STREQUAL ".")
      set(up "")
    else()
      string(REGEX REPLACE "[^/]+" ".." up "${dir}")
      set(up "${up}/")
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${up}scipy_openblas32/lib")
  endif()
endfunction()
