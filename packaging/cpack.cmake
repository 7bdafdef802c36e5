# The Debian package: `scripts/package.sh` builds corvanlink_<version>_<arch>.deb with CPack from
# an ordinary build. The package installs under /usr; the configuration files under /etc and the
# package's own documents are installed only into the package (component "deb"), never by a
# plain `cmake --install`.

# v0.1.0-dev -> 0.1.0~dev-1: a pre-release sorts before its release, and the package is revision 1.
string(REGEX REPLACE "^v" "" deb_upstream "${CORVANLINK_VERSION}")
string(REPLACE "-" "~" deb_upstream "${deb_upstream}")
set(CORVANLINK_DEB_VERSION "${deb_upstream}-1")

set(deb_dir "${CMAKE_CURRENT_LIST_DIR}/deb")
set(deb_stage "${PROJECT_BINARY_DIR}/deb")
configure_file("${deb_dir}/changelog.in" "${deb_stage}/changelog.Debian" @ONLY)
add_custom_command(
  OUTPUT "${deb_stage}/changelog.Debian.gz"
  COMMAND gzip -9nf -k "${deb_stage}/changelog.Debian"
  DEPENDS "${deb_stage}/changelog.Debian")
add_custom_target(corvanlink_deb_changelog ALL DEPENDS "${deb_stage}/changelog.Debian.gz")

install(FILES "${PROJECT_SOURCE_DIR}/packaging/corvanlink.env.example"
        DESTINATION /etc/corvanlink RENAME corvanlink.env COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/corvanlink-edge.env.example"
        DESTINATION /etc/corvanlink RENAME corvanlink-edge.env COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${deb_dir}/copyright" "${deb_stage}/changelog.Debian.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${deb_dir}/lintian-overrides" DESTINATION share/lintian/overrides
        RENAME corvanlink COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvanlink)
set(CPACK_PACKAGE_VERSION "${deb_upstream}")
set(CPACK_PACKAGE_VENDOR "Corvanlink developers")
set(CPACK_PACKAGE_CONTACT "Corvanlink developers <developers@corvanlink.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control plane of a private overlay network for devices")
set(CPACK_PACKAGE_DESCRIPTION
    "Corvanlink keeps the membership of private overlay networks of\n\
devices. This package holds the control-plane server (an HTTPS API\n\
with its store and admin command line), the edge that tells devices\n\
their public endpoint, the device command, their systemd units and a\n\
daily backup timer.")
# Install scripts see CMAKE_INSTALL_PREFIX=/usr, so the units name the programs where they land.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Every component (the programs, the units, the documents and the "deb" files) in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified services doc deb)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, openssl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${deb_dir}/postinst;${deb_dir}/prerm;${deb_dir}/postrm;${deb_dir}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
