# Loads the built extension with dlopen, as the runtime does. The test
# executable plays the runtime: it exports the FRE* functions the library
# leaves undefined.
# The stand-in runtime and the loader, shared with the plugin fuzzer.
add_library(flickerloom_testruntime OBJECT
  extension/TestRuntime.cpp
  extension/LoadedExtension.cpp
)
target_include_directories(flickerloom_testruntime PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/extension)
target_link_libraries(flickerloom_testruntime PUBLIC flickerloom_air_interface GTest::gtest ${CMAKE_DL_LIBS})
target_compile_definitions(flickerloom_testruntime PRIVATE
  FLICKERLOOM_EXTENSION_PATH="$<TARGET_FILE:flickerloom_extension>")
flickerloom_target_options(flickerloom_testruntime)

flickerloom_add_test_suite(extension_tests
  extension/ElfSymbols.cpp
  extension/ExtensionTest.cpp
  extension/ExportTest.cpp
  extension/TestRuntimeTest.cpp
)
target_link_libraries(extension_tests PRIVATE flickerloom_testruntime)
set_target_properties(extension_tests PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(extension_tests flickerloom_extension)
