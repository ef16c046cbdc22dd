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

# Parts of the tool on their own.
flickerloom_add_test_suite(cli_part_tests cli/FileMappingTest.cpp ${PROJECT_SOURCE_DIR}/cli/FileMapping.cpp)
target_include_directories(cli_part_tests PRIVATE ${PROJECT_SOURCE_DIR}/cli)

# The encode loop fed one frame at a time, as the Python module feeds it.
flickerloom_add_test_suite(encode_session_tests cli/EncodeSessionTest.cpp)
target_link_libraries(encode_session_tests PRIVATE flickerloom_frames)
