# Command-line tool: each test runs the built flickerloom executable.
find_package(PNG REQUIRED)

flickerloom_add_test_suite(cli_tests
  cli/CliRunner.cpp
  cli/PngFixtures.cpp
  cli/EncodeTest.cpp
  cli/BadInputTest.cpp
  cli/UsageTest.cpp
  cli/OutputTest.cpp
  cli/TransparentTest.cpp
)
target_include_directories(cli_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cli)
target_link_libraries(cli_tests PRIVATE PNG::PNG)
target_compile_definitions(cli_tests PRIVATE
  FLICKERLOOM_CLI_PATH="$<TARGET_FILE:flickerloom_cli>"
  FLICKERLOOM_VERSION="${PROJECT_VERSION}"
)
add_dependencies(cli_tests flickerloom_cli)

# Video in: the videos are made with the ffmpeg program.
find_program(FLICKERLOOM_FFMPEG_PROGRAM ffmpeg)
if(FLICKERLOOM_VIDEO AND FLICKERLOOM_FFMPEG_PROGRAM)
  flickerloom_add_test_suite(video_cli_tests cli/CliRunner.cpp cli/VideoTest.cpp)
  target_include_directories(video_cli_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cli)
  target_compile_definitions(video_cli_tests PRIVATE
    FLICKERLOOM_CLI_PATH="$<TARGET_FILE:flickerloom_cli>"
    FLICKERLOOM_FFMPEG="${FLICKERLOOM_FFMPEG_PROGRAM}")
  add_dependencies(video_cli_tests flickerloom_cli)
  add_test(NAME cli_video_module COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:flickerloom_cli>
    -DMODULE=$<TARGET_FILE:flickerloom_video> -DFFMPEG=${FLICKERLOOM_FFMPEG_PROGRAM}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/cli/video_module.cmake)
elseif(NOT FLICKERLOOM_VIDEO)
  message(STATUS "flickerloom has no video input: the video tests are left out")
  # Asked for a video, it says how to get video support.
  add_test(NAME cli_video_unavailable COMMAND flickerloom_cli encode -o out.gif clip.mp4)
  set_tests_properties(cli_video_unavailable PROPERTIES
    PASS_REGULAR_EXPRESSION "clip.mp4: reading it needs video support, which this flickerloom was built without; install FFmpeg's development packages")
endif()

# Parts of the tool on their own.
flickerloom_add_test_suite(cli_part_tests cli/FileMappingTest.cpp ${PROJECT_SOURCE_DIR}/cli/FileMapping.cpp
  cli/FrameTimingTest.cpp ${PROJECT_SOURCE_DIR}/cli/FrameTiming.cpp)
target_include_directories(cli_part_tests PRIVATE ${PROJECT_SOURCE_DIR}/cli ${PROJECT_SOURCE_DIR}/media)

# The encode loop fed one frame at a time, as the Python module feeds it.
flickerloom_add_test_suite(encode_session_tests cli/EncodeSessionTest.cpp)
target_link_libraries(encode_session_tests PRIVATE flickerloom_frames)
