# The numerical core as static, position-independent libraries, which every
# extension of the build links (the krylom module, the engine module and the
# PETSc extensions):
#   krylom_core    no Python, no NumPy: src/module/capi holds the exported C entry
#                  points; the engine's templates (src/engine) are
#                  header-only
#   krylom_engine  the engine's instances for the bindings, with OpenMP where
#                  the compiler has it, for the threads of the row-blocked
#                  space (the krylom module does not link them and starts no
#                  threads)
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/blas.cmake)
set(_krylom_root ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(krylom_core STATIC
  ${_krylom_root}/src/module/capi/entries.cpp
  ${_krylom_root}/src/module/capi/integrator_entry.c
  ${_krylom_root}/src/common/fatal.cpp
  ${_krylom_root}/src/common/trace.cpp
  ${_krylom_root}/src/module/cmat.cpp
  ${_krylom_root}/src/module/krylom.cpp
  ${_krylom_root}/src/module/rowview.cpp
  ${_krylom_root}/src/solvers/zgpadm.cpp
  ${_krylom_root}/src/solvers/znchbv.cpp
  ${_krylom_root}/src/solvers/lu.cpp
  ${_krylom_root}/src/solvers/indefinite.cpp
)
set_target_properties(krylom_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(krylom_core PUBLIC ${_krylom_root}/include)
target_compile_definitions(krylom_core PUBLIC KRYLOM_BUILDING)
target_link_libraries(krylom_core PUBLIC krylom::blas)

add_library(krylom_engine STATIC EXCLUDE_FROM_ALL ${_krylom_root}/src/engine/instances.cpp)
set_target_properties(krylom_engine PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(krylom_engine PUBLIC krylom_core)
find_package(OpenMP COMPONENTS CXX)
if(OpenMP_CXX_FOUND)
  target_link_libraries(krylom_engine PUBLIC OpenMP::OpenMP_CXX)
endif()
