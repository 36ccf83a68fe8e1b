# The Windows download: one zip holding zeved.exe and a short read-me, and the
# volume probe that tools/windows installs beside them. The exes are linked
# statically, so they need nothing installed beside them.
install(TARGETS zeved RUNTIME DESTINATION .)

# The read-me as Windows editors read it: Notepad and older editors take a
# text file for UTF-8 by its byte-order mark, which the file itself starts
# with, and break lines at CR LF only, which it gets here (it is kept with LF
# line ends, as every other text of the project).
configure_file(${PROJECT_SOURCE_DIR}/app/windows/README.txt README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
# The package holds what was installed: looked at there, by its bytes.
install(CODE [[
    set(readme "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/README.txt")
    file(READ "${readme}" head LIMIT 3 HEX)
    if(NOT head STREQUAL "efbbbf")
        message(FATAL_ERROR "${readme} does not start with a UTF-8 byte-order mark")
    endif()
    file(READ "${readme}" bytes HEX)
    string(REGEX MATCHALL "[0-9a-f][0-9a-f]" pairs "${bytes}")
    set(previous "")
    foreach(pair IN LISTS pairs)
        if((pair STREQUAL "0a" AND NOT previous STREQUAL "0d")
           OR (previous STREQUAL "0d" AND NOT pair STREQUAL "0a"))
            message(FATAL_ERROR "${readme} has a line end other than CR LF")
        endif()
        set(previous "${pair}")
    endforeach()
    if(NOT previous STREQUAL "0a")
        message(FATAL_ERROR "${readme} does not end with CR LF")
    endif()
]])

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zeved)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "zeved-${PROJECT_VERSION}-win64")
set(CPACK_STRIP_FILES ON)
include(CPack)
