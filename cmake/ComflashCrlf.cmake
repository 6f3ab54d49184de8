# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged Windows tree: every
# text file is rewritten with CRLF line ends, as Windows editors expect.
# Binary files (.dll, .exe, .lib, .dll.a) are left as they are.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(converted 0)
foreach(path IN LISTS staged)
  if(path MATCHES "\\.(txt|h|c|md|cmake|pc|def)$|/CMakeLists\\.txt$")
    file(READ "${path}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE "${path}" "${text}")
    math(EXPR converted "${converted} + 1")
  endif()
endforeach()
if(converted EQUAL 0)
  message(FATAL_ERROR "no text file found under ${CPACK_TEMPORARY_DIRECTORY} to give CRLF line ends")
endif()
message(STATUS "CRLF line ends in ${converted} text files")
