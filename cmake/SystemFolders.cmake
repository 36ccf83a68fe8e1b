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

# Every system folder there is, whichever this build uses.
set(ZEVED_ALL_SYSTEM_FOLDERS windows unix linux)

# zeved_system_sources(target FILE...): adds each FILE from each of this
# system's folders that holds it, and lets the target (and what links it)
# include those folders' headers. A FILE that no system's folder holds is a
# stale entry and stops the configuration.
function(zeved_system_sources target)
    foreach(file IN LISTS ARGN)
        set(found OFF)
        foreach(folder IN LISTS ZEVED_ALL_SYSTEM_FOLDERS)
            if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${file})
                set(found ON)
            endif()
        endforeach()
        if(NOT found)
            message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${file} is listed for ${target} but no system folder holds it")
        endif()
    endforeach()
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
