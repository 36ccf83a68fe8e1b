# The Windows download: one zip holding zeved.exe and a short read-me, and the
# volume probe that tools/windows installs beside them. The exes are linked
# statically, so they need nothing installed beside them.
install(TARGETS zeved RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/app/windows/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zeved)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "zeved-${PROJECT_VERSION}-win64")
set(CPACK_STRIP_FILES ON)
include(CPack)
