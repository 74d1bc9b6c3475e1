# The Debian package: `cpack -G DEB` in a release build tree makes vaelora-launcher_<version>_<arch>.deb from
# the install rules (the launcher, its desktop entry and icons). Library dependencies are read from the
# launcher itself by dpkg-shlibdeps, so they follow whatever the build links.
set(CPACK_PACKAGE_NAME "vaelora-launcher")
set(CPACK_PACKAGE_VENDOR "Vaelora")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Installs, updates and starts the game Vaelora")
set(CPACK_PACKAGE_DESCRIPTION
    "The Vaelora Launcher keeps the game Vaelora installed and up to date from its content server, checking "
    "every file's size and SHA-256 digest, and starts it.")
set(CPACK_PACKAGE_CONTACT "Vaelora Launcher maintainers <launcher@vaelora.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "games")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the linked libraries: the system's certificate authorities for the https content server, and the
# fonts the page's flags and Devanagari labels are drawn with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, fonts-lohit-deva")

include(CPack)
