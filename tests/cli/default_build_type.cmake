# cmake -DSOURCE=root -DBINARY=dir -P default_build_type.cmake: configures the
# project with no build type, as a plain `cmake -B build` does, and fails
# unless it then builds Release: an empty build type keeps the assertions of
# header-only libraries (Beast's) in the tool, and they abort it.
unset(ENV{CMAKE_BUILD_TYPE})
file(REMOVE_RECURSE ${BINARY})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DCOMFLASH_BUILD_TESTS=OFF
                        -DCOMFLASH_BUILD_TOOLS=OFF
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring without a build type failed:\n${output}")
endif()
file(STRINGS ${BINARY}/CMakeCache.txt type REGEX "^CMAKE_BUILD_TYPE:")
file(REMOVE_RECURSE ${BINARY})
if(NOT type STREQUAL "CMAKE_BUILD_TYPE:STRING=Release")
  message(FATAL_ERROR "with no build type given the project builds '${type}', not Release")
endif()
