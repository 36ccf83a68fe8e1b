# `cpack --preset deb` builds zeved_<version>-<revision>_amd64.deb, installing
# under /usr, with what Debian's policy asks of every package in
# /usr/share/doc/zeved: the copyright (docs/debian/copyright, in the
# machine-readable format) and the package's changelog (docs/debian/changelog).
# `lintian` finds no error in it (.ci/check-deb runs it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeved)
set(CPACK_PACKAGE_VENDOR "The zeved developers")
# No list or person answers for the package: a name that cannot be mailed,
# rather than one that reaches some machine's own user.
set(CPACK_PACKAGE_CONTACT "The zeved developers <dev@zeved.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair the animation data of Nuyu paint-chat logs")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "zeved writes the missing seven-line header block (layer counts, image width\n"
    "and height, line count, quality) in front of a paint-chat log (*.nylg, *.tmp)\n"
    "whose replay is broken, keeping the rest of the log byte for byte.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# A package made from the program's release, as a distribution makes one: its
# changelog is the package's own (changelog.Debian.gz), and its first entry
# names this version and revision.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries the program links (Qt) are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The face that keeps the designed layout, Qt's Japanese texts and the sounds:
# libcanberra is loaded at the first sound, and without it the display's bell
# rings instead.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-ipafont-gothic, qt6-translations-l10n, libcanberra0, sound-theme-freedesktop")

set(zeved_debian_docs ${PROJECT_SOURCE_DIR}/docs/debian)
set(zeved_debian_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${zeved_debian_docs}/changelog)
file(STRINGS ${zeved_debian_docs}/changelog zeved_changelog_top LIMIT_COUNT 1)
if(NOT zeved_changelog_top MATCHES "^zeved \\(${zeved_debian_version}\\) ")
    message(FATAL_ERROR "docs/debian/changelog begins with \"${zeved_changelog_top}\": "
        "its first entry must be the package's version, zeved (${zeved_debian_version})")
endif()
# gzip -n: the same bytes on every build, without the name and time of the build's file.
execute_process(COMMAND gzip -9 -n -c
    INPUT_FILE ${zeved_debian_docs}/changelog
    OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
    COMMAND_ERROR_IS_FATAL ANY)

# The copyright belongs to every install; the package's changelog to the
# package alone, which installs both components.
install(FILES ${zeved_debian_docs}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")

include(CPack)
