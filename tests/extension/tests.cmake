# Loads the built extension with dlopen, as the runtime does. The test
# executable plays the runtime: it exports the FRE* functions the library
# leaves undefined.
flickerloom_add_test_suite(extension_tests
  extension/TestRuntime.cpp
  extension/LoadedExtension.cpp
  extension/ElfSymbols.cpp
  extension/ExtensionTest.cpp
  extension/ExportTest.cpp
)
target_link_libraries(extension_tests PRIVATE flickerloom_air_interface ${CMAKE_DL_LIBS})
target_compile_definitions(extension_tests PRIVATE
  FLICKERLOOM_EXTENSION_PATH="$<TARGET_FILE:flickerloom_extension>")
set_target_properties(extension_tests PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(extension_tests flickerloom_extension)
