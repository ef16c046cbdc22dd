# Builds and runs the consumer project against Flickerloom, either installed
# from BUILD_DIR into a fresh prefix (MODE=install) or as a subdirectory of
# the source tree (MODE=subdirectory), or compiled by hand with the flags
# that the installed pkg-config file gives (MODE=pkgconfig).
set(work ${WORK_DIR}/${MODE})
file(REMOVE_RECURSE ${work})

include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

if(MODE STREQUAL "pkgconfig")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/prefix)
  set(ENV{PKG_CONFIG_PATH} ${work}/prefix/lib/pkgconfig:${work}/prefix/${LIBDIR}/pkgconfig)
  execute_process(COMMAND pkg-config --cflags --libs flickerloom
    RESULT_VARIABLE result OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "have pkg-config exit status ${result}, want 0")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(build_flags UNIX_COMMAND "${CXX_FLAGS}")
  file(MAKE_DIRECTORY ${work}/build)
  run(${CXX} -std=c++17 ${build_flags} ${CONSUMER_DIR}/main.cpp ${flags} -o ${work}/build/consumer)
  run(${work}/build/consumer)
  return()
endif()

if(MODE STREQUAL "install")
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/prefix)
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${work}/build -DCMAKE_PREFIX_PATH=${work}/prefix)
else()
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${work}/build -DFLICKERLOOM_SOURCE_DIR=${SOURCE_DIR})
endif()
run(${CMAKE_COMMAND} --build ${work}/build)
run(${work}/build/consumer)
