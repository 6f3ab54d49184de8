# The library's layering as src/README.md draws it, read from the sources
# themselves: run as `cmake -DSOURCE_DIR=<src> -P source_rules.cmake`, it fails
# (and names each file) when
#   - a room includes a header of a room it may not call: nothing includes a
#     layer above its own, and the engine and the protocol include nothing of
#     serial/ (the channel's function types belong to their users);
#   - a portable room names the serial port or its channel functions;
#   - a file outside platform/, serial/ and the Windows attach includes an OS
#     header (any <...> header but the C++ standard library's, whose names
#     have neither a dot nor a slash);
#   - a source file does not open with a comment that says what it holds;
#   - a header listed for the tool (comflash_format in src/CMakeLists.txt)
#     includes a library header that is not listed too.
cmake_minimum_required(VERSION 3.16)

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "source_rules.cmake: give -DSOURCE_DIR=<the library's src folder>")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# Each room and the rooms its files may include, besides its own and the
# public header comflash.h.
set(allowed_library engine protocol serial platform)  # protocol: the line speed the port opens at
set(allowed_engine protocol crypto platform)
set(allowed_protocol platform)
set(allowed_crypto platform)
set(allowed_serial platform)
set(allowed_platform "")
set(rooms library engine protocol crypto serial platform)
# Rooms whose code must not reach the port: it is handed to them as functions.
set(portable_rooms engine protocol crypto)
# Where an OS header may be included.
set(os_rooms platform serial)
set(os_files library/attach_win32.cpp)

set(problems "")
set(checked 0)

foreach(room IN LISTS rooms)
  file(GLOB_RECURSE room_files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${room}/*.h" "${SOURCE_DIR}/${room}/*.cpp")
  foreach(relative IN LISTS room_files)
    math(EXPR checked "${checked} + 1")
    file(READ "${SOURCE_DIR}/${relative}" text)
    if(NOT text MATCHES "^//")
      list(APPEND problems "${relative}: does not open with a comment saying what it holds")
    endif()

    # The include lines alone: no other line need survive CMake's list syntax.
    file(STRINGS "${SOURCE_DIR}/${relative}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
      if(line MATCHES "include[ \t]*\"([^\"]+)\"")
        set(header "${CMAKE_MATCH_1}")
        if(header MATCHES "^([^/]+)/")
          set(target_room "${CMAKE_MATCH_1}")
          list(FIND allowed_${room} "${target_room}" allowed)
          if(NOT target_room STREQUAL room AND allowed EQUAL -1)
            list(APPEND problems "${relative}: ${room}/ includes \"${header}\", but it may include only ${room}/ ${allowed_${room}}")
          endif()
        elseif(NOT header STREQUAL "comflash.h")
          list(APPEND problems "${relative}: \"${header}\" names no room (write \"room/file.h\")")
        endif()
      elseif(line MATCHES "include[ \t]*<([^>]+)>")
        set(header "${CMAKE_MATCH_1}")
        list(FIND os_rooms "${room}" os_room)
        list(FIND os_files "${relative}" os_file)
        if(header MATCHES "[./]" AND os_room EQUAL -1 AND os_file EQUAL -1)
          list(APPEND problems "${relative}: <${header}> is an OS header, and only platform/, serial/ and library/attach_win32.cpp include one")
        endif()
      endif()
    endforeach()

    list(FIND portable_rooms "${room}" portable)
    if(portable GREATER -1 AND text MATCHES "(SerialPort|channel_(open|read|write|drain|wait_sent|close|port_lost))")
      list(APPEND problems "${relative}: ${room}/ names ${CMAKE_MATCH_1}, but it is given the channel's functions, never the port")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE cmake_files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/CMakeLists.txt" "${SOURCE_DIR}/*/CMakeLists.txt")
foreach(relative IN LISTS cmake_files)
  file(READ "${SOURCE_DIR}/${relative}" text)
  if(NOT text MATCHES "^#")
    list(APPEND problems "${relative}: does not open with a comment saying what it builds")
  endif()
endforeach()

# The tool's headers reach no other file of the library.
file(READ "${SOURCE_DIR}/CMakeLists.txt" build_list)
if(NOT build_list MATCHES "set\\(comflash_format_headers([^)]*)\\)")
  list(APPEND problems "CMakeLists.txt: no comflash_format_headers list found")
else()
  string(REGEX REPLACE "#[^\n]*" "" format_headers "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "[a-z_0-9]+/[a-z_0-9]+\\.h" format_headers "${format_headers}")
  foreach(header IN LISTS format_headers)
    file(STRINGS "${SOURCE_DIR}/${header}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE ".*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      list(FIND format_headers "${included}" listed)
      if(listed EQUAL -1 AND NOT included STREQUAL "comflash.h")
        list(APPEND problems "${header}: listed for the tool, but includes \"${included}\", which is not listed")
      endif()
    endforeach()
  endforeach()
endif()

if(checked EQUAL 0)
  message(FATAL_ERROR "source_rules.cmake: no sources under ${SOURCE_DIR}")
endif()
if(problems)
  list(JOIN problems "\n  " listed)
  message(FATAL_ERROR "the library's sources break its layering:\n  ${listed}")
endif()
message(STATUS "${checked} library sources keep their layering")
