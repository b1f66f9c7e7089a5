# Installation and the Debian package.
#
# `cmake --install build [--prefix DIR]` puts the program, its manual page and the examples
# (configuration file, systemd unit, README) under the prefix. The component "system" holds
# the files a package places outside the prefix (/etc/tavu/tavu.ini as a conffile and
# /lib/systemd/system/tavu.service); it is installed only when asked for by name
# (`--component system`) and always into the package: `cpack --config build/CPackConfig.cmake`
# (or `cmake --build build --target package`) writes build/package/tavu_VERSION-1_ARCH.deb.
include(GNUInstallDirs)

# The manual page is the text `tavu --help-man` prints, so it cannot drift from the program.
set(TAVU_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/tavu.1.gz)
add_custom_command(
  OUTPUT ${TAVU_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -DTAVU=$<TARGET_FILE:tavu> -DOUT=${TAVU_MANPAGE} -P
          ${CMAKE_CURRENT_SOURCE_DIR}/packaging/manpage.cmake
  DEPENDS tavu ${CMAKE_CURRENT_SOURCE_DIR}/packaging/manpage.cmake
  COMMENT "Writing the manual page tavu.1.gz"
  VERBATIM)
add_custom_target(manpage ALL DEPENDS ${TAVU_MANPAGE})

install(TARGETS tavu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TAVU_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/tavu.ini packaging/tavu.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# 0640: the file holds passwords; the package's postinst gives it the group of the service.
install(FILES packaging/tavu.ini DESTINATION /etc/tavu
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES packaging/tavu.service DESTINATION /lib/systemd/system
        COMPONENT system EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAVU_AUTHOR_ADDRESS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file server for the local network: browser, JSON API and WebDAV")
set(CPACK_PACKAGE_DESCRIPTION
    "tavu shares local directories on the LAN three ways: a browser file manager, a JSON API
and WebDAV. It has accounts with access masks per top-level directory, IPv4 allow and
deny lists, optional TLS, operation logs, zip folder downloads and image thumbnails.
.
The package installs a systemd unit, tavu.service, that runs the server as the system
user tavu with the settings of /etc/tavu/tavu.ini; it is not enabled.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
# One package holding the default component and the system files.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified system)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TAVU_WEBSITE_URL}")
# The linked libraries come from dpkg-shlibdeps. The imaging library is added by name since
# it is loaded at run time; adduser creates the service account.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libvips42, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
