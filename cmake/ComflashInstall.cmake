# What `cmake --install` puts under the prefix, besides the targets' own rules:
# the CMake package (comflash::comflash), the pkg-config file and the examples.
include(CMakePackageConfigHelpers)

# comflash_install_rpath(TARGET): an installed program finds the library in
# the prefix's library folder, wherever the prefix is, unless that folder is
# one the loader searches anyway (as /usr/lib/<triplet> for the packages).
function(comflash_install_rpath target)
  if(WIN32 OR APPLE)
    return()
  endif()
  list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" system_dir)
  if(system_dir EQUAL -1)
    file(RELATIVE_PATH to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_lib}")
  endif()
endfunction()

set(COMFLASH_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/comflash)
install(EXPORT comflashTargets NAMESPACE comflash:: DESTINATION ${COMFLASH_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/comflashConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/comflashConfig.cmake INSTALL_DESTINATION ${COMFLASH_CMAKE_DIR})
# A 1.x host builds against any later 1.y: the SONAME changes with the major version only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/comflashConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/comflashConfig.cmake ${PROJECT_BINARY_DIR}/comflashConfigVersion.cmake
        DESTINATION ${COMFLASH_CMAKE_DIR} COMPONENT dev)

# The .pc file finds the prefix from its own folder, so that a tree installed
# anywhere (cmake --install --prefix P) works; for /usr, as the Debian packages
# are built, it names /usr, whose folders pkg-config then leaves out of the flags.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(COMFLASH_PC_PREFIX /usr)
else()
  file(RELATIVE_PATH to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(COMFLASH_PC_PREFIX "\${pcfiledir}/${to_prefix}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/comflash.pc.in ${PROJECT_BINARY_DIR}/comflash.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/comflash.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The example host, with the files that build it against the installed tree.
if(WIN32)
  set(COMFLASH_EXAMPLES_DIR examples)
else()
  set(COMFLASH_EXAMPLES_DIR ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/examples/README.md
        DESTINATION ${COMFLASH_EXAMPLES_DIR} COMPONENT dev)
