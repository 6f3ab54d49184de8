# Packages, made by scripts/package.sh:
#   Linux    cpack -G DEB: libcomflash<SOVERSION> (the shared library),
#            libcomflash-dev (header, CMake package, pkg-config file, the
#            library's link name, examples) and comflash (the tool and the
#            emulator), configured with CMAKE_INSTALL_PREFIX=/usr.
#   Windows  cpack -G ZIP: one archive with everything that is installed.
set(CPACK_PACKAGE_NAME comflash)
set(CPACK_PACKAGE_VENDOR "comflash")
set(CPACK_PACKAGE_CONTACT "comflash maintainers <maintainers@comflash.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)

# cpack -G DEB from a build for another prefix than /usr (an ordinary
# `cmake -B b`, prefix /usr/local) stops before it stages anything: the
# packages' paths and dpkg-shlibdeps' library path are those of /usr.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ComflashCPackOptions.cmake.in ${PROJECT_BINARY_DIR}/ComflashCPackOptions.cmake
               @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/ComflashCPackOptions.cmake)

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${COMFLASH_SUMMARY}")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION . COMPONENT dev)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME comflash-${PROJECT_VERSION}-win64)
  # Every text file of the zip gets Windows line ends (CRLF), after cpack has
  # staged the tree and before it packs it.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/ComflashCrlf.cmake)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Each package depends on what its programs and libraries link (dpkg-shlibdeps),
  # and on the other packages of this version it needs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # dpkg-shlibdeps runs in each package's staging folder: the tool finds the
  # library in the runtime package's folder beside it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime${CMAKE_INSTALL_FULL_LIBDIR})

  # The library's package is named after its SONAME, libcomflash.so.<major>.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libcomflash${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # A shlibs file, so that packages linking the library depend on this
  # version or a later one.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # dpkg's ldconfig trigger updates the loader's cache, as Debian asks (cpack's
  # own postinst and postrm also run ldconfig: packaging/README.md).
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/runtime/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The first line of each description is the package's synopsis.
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "write firmware images into a device over a serial port (library)
The comflash library checks a firmware image and writes it into a device on
a serial port from a worker thread of its own: start_download, get_fwinfo,
get_download_status and cancel_download.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcomflash-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_DESCRIPTION "write firmware images into a device over a serial port (development files)
The header comflash.h, the CMake package (find_package(comflash), target
comflash::comflash), the pkg-config file comflash.pc and an example host
program for the comflash library.")

  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME comflash)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "write firmware images into a device over a serial port (tool and emulator)
comflash inspects, packs and flashes firmware images through the comflash
library; comflash-emulator and comflash emulate play the device on a
pseudo-terminal.")
endif()

include(CPack)
