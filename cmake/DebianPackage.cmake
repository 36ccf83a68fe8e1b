# `cpack --preset deb` builds zeved_<version>_amd64.deb, installing under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeved)
set(CPACK_PACKAGE_VENDOR "zeved developers")
set(CPACK_PACKAGE_CONTACT "zeved developers <zeved@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair the animation data of Nuyu paint-chat logs")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "zeved writes the missing seven-line header block (layer counts, image width\n"
    "and height, line count, quality) in front of a paint-chat log (*.nylg, *.tmp)\n"
    "whose replay is broken, keeping the rest of the log byte for byte.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries the program links (Qt) are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The face that keeps the designed layout, Qt's Japanese texts and the sounds:
# libcanberra is loaded at the first sound, and without it the display's bell
# rings instead.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-ipafont-gothic, qt6-translations-l10n, libcanberra0, sound-theme-freedesktop")

include(CPack)
