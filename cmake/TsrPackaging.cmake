# The Debian package for line PCs: `cpack -G DEB` in the build directory makes
# tsr-pyreline_<version>_amd64.deb. The run tree (every install() rule of the
# tree, which installs exactly the run tree) goes under /opt/tsr-pyreline;
# around it a launcher in /usr/bin, a desktop entry with its icon, the udev
# rule for the devices of the build's vendor ID, and the docs.
set(TSR_INSTALL_DIR /opt/tsr-pyreline)

# The vendor ID as udev writes it: four lower-case hexadecimal digits.
math(EXPR _vid "${TSR_USB_VENDOR_ID}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" _vid "${_vid}")
string(TOLOWER "${_vid}" _vid)
string(LENGTH "${_vid}" _len)
while(_len LESS 4)
  set(_vid "0${_vid}")
  string(LENGTH "${_vid}" _len)
endwhile()
set(TSR_VID ${_vid})
set(TSR_PID_DNL c004)
set(TSR_PID_PINEWICK c003)

set(_pkg ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/70-tsr-pyreline.rules.in ${_pkg}/70-tsr-pyreline.rules @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/tsr-pyreline.in ${_pkg}/tsr-pyreline @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/postinst.in ${_pkg}/postinst @ONLY)
file(CHMOD ${_pkg}/postinst PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)

# Absolute destinations, outside the package's /opt/tsr-pyreline prefix, in a
# component of their own: `cmake --install build --prefix P --component
# Unspecified` installs the run tree alone (no root needed).
install(PROGRAMS ${_pkg}/tsr-pyreline DESTINATION /usr/bin COMPONENT system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tsr-pyreline.desktop DESTINATION /usr/share/applications COMPONENT system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tsr-pyreline.svg DESTINATION /usr/share/icons/hicolor/scalable/apps
        COMPONENT system)
install(FILES ${_pkg}/70-tsr-pyreline.rules DESTINATION /lib/udev/rules.d COMPONENT system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION /usr/share/doc/tsr-pyreline COMPONENT system)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION /usr/share/doc/tsr-pyreline/docs COMPONENT system
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tsr-pyreline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tsr Pyreline maintainers <tsr-pyreline@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Burn station for firmware image packages on USB devices")
set(CPACK_PACKAGING_INSTALL_PREFIX ${TSR_INSTALL_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug information stays in the build tree; a line PC needs none.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# Every library a shipped program or library needs (install_test.sh checks
# the list against them), and adduser for the postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt5core5a (>= 5.15), libqt5gui5 (>= 5.15), libqt5widgets5 (>= 5.15), libqt5network5 (>= 5.15), \
libqt5xml5 (>= 5.15), liblua5.3-0, libusb-1.0-0, libssl3, libisal2, libsimpleini1, libpq5, libc6, libstdc++6, \
libgcc-s1, libudev1, adduser")
# The settings an operator changes on the line PC are conffiles: an upgrade
# keeps the changed ones (dpkg asks) instead of putting the shipped ones back.
set(_conffiles "")
foreach(f BurnCfgUI.ini PassWordPath.ini trans_settings.ini)
  string(APPEND _conffiles "${TSR_INSTALL_DIR}/${f}\n")
endforeach()
file(WRITE ${_pkg}/conffiles "${_conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_pkg}/postinst;${_pkg}/conffiles")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Burns firmware image packages into USB devices through Lua flow scripts,\n\
with a keys provider and a record of every burn. Installed under /opt/tsr-pyreline.")
include(CPack)
