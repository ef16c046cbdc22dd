# The command loads FFmpeg's libraries only with the video module, which it
# takes from beside itself or from the install's lib/flickerloom: a command
# alone says which files it looked for; laid out as an install, it reads
# video with the same bytes as in the build tree.
cmake_minimum_required(VERSION 3.25)
set(work ${WORK_DIR}/video_module)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/bin ${work}/lib/flickerloom)

# Linked with none of FFmpeg's libraries: only the dynamic loader runs.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_TRACE_LOADED_OBJECTS=1 ${CLI}
  OUTPUT_VARIABLE linked ERROR_VARIABLE linked RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR linked MATCHES "libav|libswscale")
  message(FATAL_ERROR "have these libraries loaded with the command (exit ${result}), want none of FFmpeg's:\n${linked}")
endif()

execute_process(COMMAND ${FFMPEG} -v error -f lavfi -i testsrc2=size=64x48:rate=10 -t 0.5 -y ${work}/clip.mp4
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ffmpeg cannot make the test video (exit ${result})")
endif()

file(COPY ${CLI} DESTINATION ${work}/bin)
get_filename_component(name ${CLI} NAME)
execute_process(COMMAND ${work}/bin/${name} encode -q -o ${work}/alone.gif ${work}/clip.mp4
  ERROR_VARIABLE error RESULT_VARIABLE result)
set(want "reading it needs video support, which this flickerloom was built without; install FFmpeg's development packages .*; video support is ${work}/bin/libflickerloom-video.so or ${work}/lib/flickerloom/libflickerloom-video.so, not found")
if(result EQUAL 0 OR NOT error MATCHES "${want}")
  message(FATAL_ERROR "have exit ${result} and \"${error}\" from a command without its video module, want a failure matching \"${want}\"")
endif()

file(COPY ${MODULE} DESTINATION ${work}/lib/flickerloom)
foreach(command ${work}/bin/${name} ${CLI})
  execute_process(COMMAND ${command} encode -q -o ${work}/out.gif ${work}/clip.mp4
    ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "have exit ${result} and \"${error}\" from ${command} on a video, want success")
  endif()
  file(SHA256 ${work}/out.gif digest)
  list(APPEND digests ${digest})
endforeach()
list(REMOVE_DUPLICATES digests)
list(LENGTH digests count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "have different GIFs from the installed layout and the build tree (${digests}), want the same")
endif()
