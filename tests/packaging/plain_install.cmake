# The README's install line on a machine with a compiler and CMake alone:
# the packages that only the tests, the benchmarks, the command and the
# Python module need are hidden, configuring says what it leaves out, and
# the library, its headers
# and its CMake package are installed. The installed headers carry no test
# hooks.
cmake_minimum_required(VERSION 3.25)
set(work ${WORK_DIR}/plain)
file(REMOVE_RECURSE ${work})

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${work}/build -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_SYSTEM_IGNORE_PREFIX_PATH=/usr;/" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON)
foreach(part "the tests" "the flickerloom command" "the benchmarks" "the Python module")
  string(FIND "${output}" "not building ${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "have no message that ${part} are left out, want one:\n${output}")
  endif()
endforeach()
run(${CMAKE_COMMAND} --build ${work}/build --parallel 2)
run(${CMAKE_COMMAND} --install ${work}/build --prefix ${work}/prefix)

file(GLOB_RECURSE installed RELATIVE ${work}/prefix ${work}/prefix/*)
foreach(want include/flickerloom/encoder/Flickerloom.h ${LIBDIR}/libflickerloom.a
    ${LIBDIR}/cmake/Flickerloom/FlickerloomConfig.cmake)
  if(NOT want IN_LIST installed)
    message(FATAL_ERROR "have no ${want} installed, want it; installed: ${installed}")
  endif()
endforeach()
file(GLOB_RECURSE headers ${work}/prefix/include/*.h)
foreach(header IN LISTS headers)
  file(STRINGS ${header} hooks REGEX "Probe")
  if(hooks)
    message(FATAL_ERROR "have the test hook \"${hooks}\" in the installed ${header}, want none")
  endif()
endforeach()
