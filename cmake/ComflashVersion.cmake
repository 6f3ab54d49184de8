# The version is written once, in project(comflash VERSION ...) of the top
# CMakeLists.txt; everything that carries it is made from that here.

# comflash_read_version(ROOT VAR): the version from ROOT/CMakeLists.txt, for
# projects of their own beside the main one (the fuzz targets).
function(comflash_read_version root var)
  file(STRINGS ${root}/CMakeLists.txt line REGEX "^project\\(comflash VERSION " LIMIT_COUNT 1)
  string(REGEX MATCH "VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)" match "${line}")
  if(NOT match)
    message(FATAL_ERROR "no project(comflash VERSION x.y.z) in ${root}/CMakeLists.txt")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# comflash_version_header(VERSION DIR): DIR/comflash_version.h, which comflash.h includes.
function(comflash_version_header version dir)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" match "${version}")
  if(NOT match)
    message(FATAL_ERROR "comflash_version_header: '${version}' is not MAJOR.MINOR.PATCH")
  endif()
  set(COMFLASH_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(COMFLASH_VERSION_MINOR ${CMAKE_MATCH_2})
  set(COMFLASH_VERSION_PATCH ${CMAKE_MATCH_3})
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/comflash_version.h.in ${dir}/comflash_version.h @ONLY)
endfunction()

# comflash_version_resource(TARGET FILENAME DESCRIPTION): a VERSIONINFO
# resource in the Windows module TARGET builds (FILENAME, e.g. comflash.dll).
function(comflash_version_resource target filename description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(COMFLASH_RC_FILETYPE VFT_DLL)
  else()
    set(COMFLASH_RC_FILETYPE VFT_APP)
  endif()
  set(COMFLASH_RC_FILENAME ${filename})
  set(COMFLASH_RC_DESCRIPTION ${description})
  get_filename_component(COMFLASH_RC_INTERNAL_NAME ${filename} NAME_WE)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
