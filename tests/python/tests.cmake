# The Python package: built and installed into a virtual environment by
# pip, then its pytest suite, which compares its GIFs with the command's.
if(NOT TARGET flickerloom_python)
  message(STATUS "Flickerloom: not testing the Python package: the module is not built")
  return()
endif()
if(TARGET flickerloom_cli)
  set(flickerloom_python_test_command $<TARGET_FILE:flickerloom_cli>)
endif()
add_test(NAME python_package
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run.sh ${FLICKERLOOM_PYTHON} ${PROJECT_SOURCE_DIR}
    ${CMAKE_CURRENT_BINARY_DIR}/python_package ${flickerloom_python_test_command})
set_tests_properties(python_package PROPERTIES TIMEOUT 600)

# A sanitized build's own module, under its sanitizers. Python frees not
# everything at exit, by design, so leaks are not looked for.
set(flickerloom_python_preload "")
foreach(sanitizer address undefined)
  if(FLICKERLOOM_SANITIZE MATCHES "${sanitizer}")
    set(runtime libasan.so)
    if(sanitizer STREQUAL "undefined")
      set(runtime libubsan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(APPEND flickerloom_python_preload " ${runtime_path}")
  endif()
endforeach()
if(flickerloom_python_preload)
  add_test(NAME python_module_sanitized
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_built.sh ${FLICKERLOOM_PYTHON} ${PROJECT_SOURCE_DIR}
      ${CMAKE_CURRENT_BINARY_DIR}/python_module_sanitized $<TARGET_FILE:flickerloom_python>
      ${flickerloom_python_test_command})
  set_tests_properties(python_module_sanitized PROPERTIES TIMEOUT 600 ENVIRONMENT
    "LD_PRELOAD=${flickerloom_python_preload};ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endif()
