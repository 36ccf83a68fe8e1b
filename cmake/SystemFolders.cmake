# What differs by system is kept in one file per system, in a folder named for
# it beside the code that uses it; this is the one place that picks them:
#   windows/  Windows
#   unix/     every other system: Linux, the BSDs, macOS
#   linux/    what only Linux offers (its own file calls), on Linux
#   other/    what stands in for linux/ on the other Unix systems
# ZEVED_GENERIC_SYSTEM picks other/ on Linux too: the fallback of the Unix
# systems that no CI machine runs is then built and tested on Linux (the
# "generic" presets).
option(ZEVED_GENERIC_SYSTEM "Use the generic Unix system (other/) instead of Linux's own calls" OFF)
if(WIN32)
    if(ZEVED_GENERIC_SYSTEM)
        message(FATAL_ERROR "ZEVED_GENERIC_SYSTEM stands in for Linux's own calls on Unix systems; Windows has its own")
    endif()
    set(ZEVED_SYSTEM_FOLDERS windows)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT ZEVED_GENERIC_SYSTEM)
    set(ZEVED_SYSTEM_FOLDERS unix linux)
else()
    set(ZEVED_SYSTEM_FOLDERS unix other)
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
