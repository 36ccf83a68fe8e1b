# The Windows download: one zip holding zeved.exe and a short read-me. The exe
# is linked statically, so it needs nothing installed beside it.
install(TARGETS zeved RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/app/windows/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zeved)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "zeved-${PROJECT_VERSION}-win64")
set(CPACK_STRIP_FILES ON)
include(CPack)
