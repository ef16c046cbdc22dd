# The extension descriptor and the ActionScript class held against the built
# library, which is loaded as the runtime loads it (see extension/tests.cmake).
flickerloom_add_test_suite(air_tests
  air/AirBindingTest.cpp
  extension/TestRuntime.cpp
  extension/LoadedExtension.cpp
  extension/ElfSymbols.cpp
)
target_include_directories(air_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/extension)
target_link_libraries(air_tests PRIVATE flickerloom_air_interface ${CMAKE_DL_LIBS})
target_compile_definitions(air_tests PRIVATE
  FLICKERLOOM_EXTENSION_PATH="$<TARGET_FILE:flickerloom_extension>"
  FLICKERLOOM_EXTENSION_BASE_NAME="$<TARGET_FILE_BASE_NAME:flickerloom_extension>"
  FLICKERLOOM_VERSION="${PROJECT_VERSION}"
  FLICKERLOOM_AIR_DESCRIPTOR="${PROJECT_SOURCE_DIR}/extension/air/extension.xml"
  FLICKERLOOM_AIR_CLASS="${PROJECT_SOURCE_DIR}/extension/air/src/org/flickerloom/Flickerloom.as")
set_target_properties(air_tests PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(air_tests flickerloom_extension)

# script/package-ane against no SDK and a stand-in one.
add_test(NAME air_package_ane
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/package_ane_test.sh
    ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/package-ane ${CMAKE_COMMAND})
