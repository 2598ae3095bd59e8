# Installation (cmake --install) and the Debian package (cpack -G DEB, `make deb`).
# The binary, README and OpenAPI document install under the prefix; the configuration and the
# systemd unit are system files whose place is settled at install time by
# cmake/install_system_files.cmake, so `cmake --install --prefix` and the package agree.
include(GNUInstallDirs)
# Installing (and cpack) builds nothing: `make deb` builds the binary first, and the package
# never waits for the test binaries.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS larkspur RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/api/openapi.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  set(LARKSPUR_DEPLOY_DIR \"${CMAKE_SOURCE_DIR}/deploy\")
  set(LARKSPUR_STAGING_DIR \"${CMAKE_BINARY_DIR}/install-staging\")
  set(LARKSPUR_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(LARKSPUR_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_system_files.cmake\")")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkspur)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "larkspur developers")
set(CPACK_PACKAGE_CONTACT "larkspur developers <larkspur@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "statistics collector service for measurement agents")
# Installed with DESTDIR under prefix /usr, so the absolute /etc and /lib paths land in the
# package tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Agents post JSON stats records labelled with a tag; larkspur keeps a bounded ring of\n\
records per tag in memory and answers readers over an HTTP JSON API and an optional\n\
MCP server. Ships a hardened systemd unit (not enabled on install).")
# Runtime dependencies as dpkg-shlibdeps reads them from the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# /etc/larkspur/larkspur.json is a conffile: an edited copy survives upgrades. The maintainer
# scripts tell systemd about the unit and stop the service on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
