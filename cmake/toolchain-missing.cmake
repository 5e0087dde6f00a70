# Included by a toolchain file that sets TOOLCHAIN_MISSING, what it found
# missing, which CMakeLists.txt says after project(): an error here would
# be followed by CMake's own, which name no package. Meanwhile project() is
# given a compiler that it neither looks for nor runs (CMake itself), for
# this machine may have none. That configure is cached, so it starts again.
set(CMAKE_CXX_COMPILER ${CMAKE_COMMAND})
set(CMAKE_CXX_COMPILER_ID_RUN TRUE)
set(CMAKE_CXX_COMPILER_FORCED TRUE)
