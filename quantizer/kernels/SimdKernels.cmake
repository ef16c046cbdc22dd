# The SSE4.1 and AVX2 kernel sources, each compiled with its own flags into
# the baseline library; Dispatch.cpp runs them only on CPUs that
# have the instructions. Elsewhere, or with FLICKERLOOM_SIMD off, the
# library holds the scalar kernels alone.
include(CheckCXXCompilerFlag)

option(FLICKERLOOM_SIMD "Build the SSE4.1 and AVX2 kernels (x86 only)" ON)

# The instruction sets each kernel set is built for, by the names of the
# CPU checks (__builtin_cpu_supports). Its sources are compiled with
# -m<name> for each, and Dispatch.cpp runs the set only where the CPU reports
# every one. The "avx" check holds only where the operating system saves the
# AVX registers (OSXSAVE and XCR0, read with XGETBV).
set(flickerloom_sse41_isa sse4.1 ssse3 sse3)
set(flickerloom_avx2_isa avx2 avx sse4.2 popcnt sse4.1 ssse3 sse3)
# Extensions that compilers enable with these flags and that a check above
# already covers: CRC32 is part of SSE4.2, and AVX needs XSAVE.
set(flickerloom_isa_covered_by_crc32 sse4.2)
set(flickerloom_isa_covered_by_xsave avx)

# Configuring fails if a set's flags let the compiler use an instruction set
# that its list leaves out (as -mavx2 brings POPCNT with it), since the
# dispatch would not check it.
function(flickerloom_check_isa_list set_name)
  set(isa ${flickerloom_${set_name}_isa})
  list(TRANSFORM isa PREPEND -m OUTPUT_VARIABLE flags)
  separate_arguments(base_flags NATIVE_COMMAND "${CMAKE_CXX_FLAGS}")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    list(APPEND base_flags -msse2 -mfpmath=sse)
  endif()
  foreach(variant base set)
    if(variant STREQUAL "set")
      set(variant_flags ${base_flags} ${flags})
    else()
      set(variant_flags ${base_flags})
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${variant_flags} -dM -E -x c++ -
      INPUT_FILE /dev/null OUTPUT_VARIABLE macros RESULT_VARIABLE failed ERROR_QUIET)
    if(failed)
      message(STATUS "Flickerloom: could not list the compiler's macros for ${set_name}; not checked")
      return()
    endif()
    string(REGEX MATCHALL "#define __[A-Z0-9_]+__ 1\n" ${variant}_macros "${macros}")
  endforeach()
  foreach(macro IN LISTS set_macros)
    if(macro IN_LIST base_macros)
      continue()
    endif()
    string(REGEX REPLACE "#define __([A-Z0-9_]+)__ 1\n" "\\1" feature "${macro}")
    string(TOLOWER "${feature}" feature)
    string(REPLACE "_" "." feature "${feature}")
    if(DEFINED flickerloom_isa_covered_by_${feature})
      set(feature ${flickerloom_isa_covered_by_${feature}})
    endif()
    if(NOT feature IN_LIST isa)
      list(JOIN flags " " shown_flags)
      message(FATAL_ERROR "Flickerloom: ${shown_flags} let the compiler use ${feature}, which the ${set_name} "
        "kernels' list (flickerloom_${set_name}_isa in SimdKernels.cmake) does not check")
    endif()
  endforeach()
  set(flickerloom_${set_name}_flags ${flags} PARENT_SCOPE)
endfunction()

set(flickerloom_simd_kernels OFF)
if(FLICKERLOOM_SIMD AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  check_cxx_compiler_flag(-msse4.1 flickerloom_has_msse41)
  check_cxx_compiler_flag(-mavx2 flickerloom_has_mavx2)
  if(flickerloom_has_msse41 AND flickerloom_has_mavx2)
    set(flickerloom_simd_kernels ON)
  endif()
endif()

if(flickerloom_simd_kernels)
  flickerloom_check_isa_list(sse41)
  flickerloom_check_isa_list(avx2)
  set(flickerloom_sse41_sources ${CMAKE_CURRENT_LIST_DIR}/QuantizerKernels_sse41.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RefineKernels_sse41.cpp)
  set(flickerloom_avx2_sources ${CMAKE_CURRENT_LIST_DIR}/QuantizerKernels_avx2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RefineKernels_avx2.cpp)
  target_sources(flickerloom PRIVATE ${flickerloom_sse41_sources} ${flickerloom_avx2_sources})
  set_source_files_properties(${flickerloom_sse41_sources} PROPERTIES COMPILE_OPTIONS "${flickerloom_sse41_flags}")
  set_source_files_properties(${flickerloom_avx2_sources} PROPERTIES COMPILE_OPTIONS "${flickerloom_avx2_flags}")
  target_compile_definitions(flickerloom PRIVATE FLICKERLOOM_SIMD_KERNELS)
  list(JOIN flickerloom_sse41_isa " " sse41_isa)
  list(JOIN flickerloom_avx2_isa " " avx2_isa)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/Dispatch.cpp APPEND PROPERTY COMPILE_DEFINITIONS
    "FLICKERLOOM_SSE41_ISA=\"${sse41_isa}\"" "FLICKERLOOM_AVX2_ISA=\"${avx2_isa}\"")
endif()
message(STATUS "Flickerloom SIMD kernels: ${flickerloom_simd_kernels}")
