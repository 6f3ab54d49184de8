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

# The licence. Built for /usr (the Debian packages), each package's
# /usr/share/doc/<package> holds the machine-readable copyright file and the
# changelog (changelog.gz: the packages are Debian-native, their version is the
# project's), and the library's package its lintian overrides; for another
# prefix share/doc/comflash/LICENSE. The tool's man pages and bash completion
# go to either.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT dev)
else()
  find_program(COMFLASH_GZIP gzip REQUIRED)
  # comflash_gzip(SOURCE OUTPUT): OUTPUT is SOURCE compressed as Debian wants
  # it (-9, no name or time stamp), remade when SOURCE changes.
  function(comflash_gzip source output)
    add_custom_command(OUTPUT ${output} COMMAND ${COMFLASH_GZIP} -9nc ${source} > ${output}
                       DEPENDS ${source} VERBATIM)
  endfunction()
  set(docs ${PROJECT_BINARY_DIR}/docs)
  file(MAKE_DIRECTORY ${docs})
  set(doc_outputs "")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    comflash_gzip(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${docs}/changelog.gz)
    list(APPEND doc_outputs ${docs}/changelog.gz)
    set(COMFLASH_RUNTIME_PACKAGE libcomflash${PROJECT_VERSION_MAJOR})
    foreach(pair "runtime;${COMFLASH_RUNTIME_PACKAGE}" "dev;libcomflash-dev" "tool;comflash")
      list(GET pair 0 component)
      list(GET pair 1 package)
      if(component STREQUAL "tool" AND NOT COMFLASH_BUILD_TOOLS)
        continue()
      endif()
      install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${docs}/changelog.gz
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    endforeach()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/libcomflash.lintian-overrides ${docs}/lintian-overrides
                   @ONLY)
    install(FILES ${docs}/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${COMFLASH_RUNTIME_PACKAGE}
            COMPONENT runtime)
  else()
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  endif()
  if(COMFLASH_BUILD_TOOLS)
    foreach(page comflash comflash-emulator)
      configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.1 ${docs}/${page}.1 @ONLY)
      comflash_gzip(${docs}/${page}.1 ${docs}/${page}.1.gz)
      list(APPEND doc_outputs ${docs}/${page}.1.gz)
      install(FILES ${docs}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
    endforeach()
    # bash-completion loads a command's completion from a file of its name.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/comflash.bash
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME comflash COMPONENT tool)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/comflash.bash
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME comflash-emulator
            COMPONENT tool)
  endif()
  if(doc_outputs)
    add_custom_target(comflash_docs ALL DEPENDS ${doc_outputs})
  endif()
endif()
