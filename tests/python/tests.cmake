# The Python package: built and installed into a virtual environment by
# pip, then its pytest suite, which compares its GIFs with the command's.
if(TARGET flickerloom_python)
  if(TARGET flickerloom_cli)
    set(flickerloom_python_test_command $<TARGET_FILE:flickerloom_cli>)
  endif()
  add_test(NAME python_package
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh ${FLICKERLOOM_PYTHON} ${PROJECT_SOURCE_DIR}
      ${CMAKE_CURRENT_BINARY_DIR}/python_package ${flickerloom_python_test_command})
  set_tests_properties(python_package PROPERTIES TIMEOUT 600)
else()
  message(STATUS "Flickerloom Python package tests: skipped (the module is not built)")
endif()
