# Configures the harness's build folder BINARY_DIR from SOURCE_DIR the
# first time only: afterwards its own build notices a change of its
# CMakeLists and configures itself again, and a configure that each build
# of the tree ran anew would relink every test program while another
# build's cases may be running them.
if(NOT EXISTS ${BINARY_DIR}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -G "Unix Makefiles" -S ${SOURCE_DIR} -B ${BINARY_DIR}
                  -DCMAKE_BUILD_TYPE=Release RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the harness's build folder ${BINARY_DIR} could not be configured")
  endif()
endif()
