# The SSE4.1 and AVX2 kernel sources, each compiled with its own flags into
# the baseline library; Dispatch.cpp runs them only on CPUs that
# have the instructions. Elsewhere, or with FLICKERLOOM_SIMD off, the
# library holds the scalar kernels alone.
include(CheckCXXCompilerFlag)

option(FLICKERLOOM_SIMD "Build the SSE4.1 and AVX2 kernels (x86 only)" ON)

set(flickerloom_simd_kernels OFF)
if(FLICKERLOOM_SIMD AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  check_cxx_compiler_flag(-msse4.1 flickerloom_has_msse41)
  check_cxx_compiler_flag(-mavx2 flickerloom_has_mavx2)
  if(flickerloom_has_msse41 AND flickerloom_has_mavx2)
    set(flickerloom_simd_kernels ON)
  endif()
endif()

if(flickerloom_simd_kernels)
  set(flickerloom_sse41_sources ${CMAKE_CURRENT_LIST_DIR}/QuantizerKernels_sse41.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RefineKernels_sse41.cpp)
  set(flickerloom_avx2_sources ${CMAKE_CURRENT_LIST_DIR}/QuantizerKernels_avx2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RefineKernels_avx2.cpp)
  target_sources(flickerloom PRIVATE ${flickerloom_sse41_sources} ${flickerloom_avx2_sources})
  set_source_files_properties(${flickerloom_sse41_sources} PROPERTIES COMPILE_OPTIONS -msse4.1)
  set_source_files_properties(${flickerloom_avx2_sources} PROPERTIES COMPILE_OPTIONS -mavx2)
  target_compile_definitions(flickerloom PRIVATE FLICKERLOOM_SIMD_KERNELS)
endif()
message(STATUS "Flickerloom SIMD kernels: ${flickerloom_simd_kernels}")
