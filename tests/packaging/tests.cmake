# A tiny project built against the installed tree and against the sources.
foreach(mode install subdirectory pkgconfig)
  add_test(NAME packaging_consumer_${mode}
    COMMAND ${CMAKE_COMMAND}
      -DMODE=${mode}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DCONSUMER_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DCXX=${CMAKE_CXX_COMPILER}
      "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/packaging
      -P ${CMAKE_CURRENT_LIST_DIR}/run_consumer.cmake)
  set_tests_properties(packaging_consumer_${mode} PROPERTIES TIMEOUT 300)
endforeach()


# The README's install line without the packages the library does not need.
add_test(NAME packaging_plain_install
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DCXX=${CMAKE_CXX_COMPILER}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/packaging
    -P ${CMAKE_CURRENT_LIST_DIR}/plain_install.cmake)
set_tests_properties(packaging_plain_install PROPERTIES TIMEOUT 300)
