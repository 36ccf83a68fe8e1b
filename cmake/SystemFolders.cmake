# What differs by system is kept in one file per system, in a folder named for
# it beside the code that uses it; this is the one place that picks them:
#   windows/  Windows
#   unix/     what any Unix system would share (file names, the state folder)
#   linux/    Linux's own file calls, on which a log's safety rests
# zeved builds for Linux and Windows only: a log is rewritten safely there
# through each system's own calls, which no stand-in on Qt's files matches.
if(WIN32)
    set(ZEVED_SYSTEM_FOLDERS windows)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(ZEVED_SYSTEM_FOLDERS unix linux)
else()
    message(FATAL_ERROR "zeved builds for Linux and Windows, not for ${CMAKE_SYSTEM_NAME}")
endif()

# zeved_system_sources(target FILE...): adds each FILE from each of this
# system's folders that holds it, and lets the target (and what links it)
# include those folders' headers.
function(zeved_system_sources target)
    foreach(folder IN LISTS ZEVED_SYSTEM_FOLDERS)
        set(path ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
        if(NOT IS_DIRECTORY ${path})
            continue()
        endif()
        foreach(file IN LISTS ARGN)
            if(EXISTS ${path}/${file})
                target_sources(${target} PRIVATE ${path}/${file})
            endif()
        endforeach()
        target_include_directories(${target} PUBLIC ${path})
    endforeach()
endfunction()
