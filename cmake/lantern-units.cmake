# The units of the library and their levels, from cmake/lantern-layers.txt:
# a unit is a folder with its subfolders (but those that are units of their
# own) and may use, that is include the private headers of, only units of
# a lower level. What two units share lives below both.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/lantern-layers.txt LANTERN_LAYER_LINES REGEX "^[^#]")
set(LANTERN_UNITS)
foreach(line IN LISTS LANTERN_LAYER_LINES)
    string(REGEX MATCHALL "[^ \t]+" fields "${line}")
    list(LENGTH fields count)
    if(NOT count EQUAL 2)
        message(FATAL_ERROR "cmake/lantern-layers.txt: \"${line}\" is not a unit and its level")
    endif()
    list(GET fields 0 unit)
    list(GET fields 1 level)
    list(APPEND LANTERN_UNITS ${unit})
    set_property(GLOBAL PROPERTY LANTERN_UNIT_LEVEL_${unit} ${level})
endforeach()

# The unit whose folder holds the folder dir: the nearest of its parents
# (or itself) that the table lists.
function(lantern_unit_of dir out)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    while(NOT rel IN_LIST LANTERN_UNITS)
        if(rel STREQUAL "" OR rel MATCHES "^\\.\\.")
            message(FATAL_ERROR "${dir} belongs to no unit of cmake/lantern-layers.txt")
        endif()
        get_filename_component(rel "${rel}" DIRECTORY)
    endwhile()
    set(${out} ${rel} PARENT_SCOPE)
endfunction()

# How a unit of the library adds its sources. Every unit folder has one
# CMakeLists.txt that calls lantern_unit once per list of sources:
#
#   lantern_unit(SOURCE_NAME <name> [LIST <global property>] [USES <unit> ...]
#                SOURCES a.cpp ...)
#
# The sources are compiled into the library's objects, with the public
# headers, the folders of their own unit and those of the units it USES
# (the union of its calls' lists; not transitive: a unit that includes a
# header of a used unit, which includes one of a third, uses the third too)
# on their include path, nothing else: lantern_units_finish() puts them
# there once every unit is known. The unit's folders also join
# lantern_internal, the private include path of the white-box programs
# (tests, benchmarks, developer tools), never of the programs that only
# link the library. SOURCE_NAME is the unit's name in the assertion reports
# of its sources (GGML_SOURCE_NAME), whatever the folder the files live in.
# LIST also records the sources' full paths in a global property, so that
# another target can compile the same list again (GGML_PURE_SOURCES: the
# pure layer every generation calls, compiled once; GGML_SHARED_SOURCES: the
# tensor-library sources every generation compiles under its own names;
# GGML_CURRENT_SOURCES: those of the current generation alone). A source
# given by its full path (a generated one) is taken as it is.
function(lantern_unit)
    cmake_parse_arguments(UNIT "" "SOURCE_NAME;LIST" "SOURCES;USES" ${ARGN})
    set(sources)
    set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(src IN LISTS UNIT_SOURCES)
        if(NOT IS_ABSOLUTE ${src})
            set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
            get_filename_component(dir ${src} DIRECTORY)
            list(APPEND dirs ${dir})
        endif()
        list(APPEND sources ${src})
    endforeach()
    lantern_unit_of(${CMAKE_CURRENT_SOURCE_DIR} unit)
    target_sources(lantern_objects PRIVATE ${sources})
    set_property(GLOBAL APPEND PROPERTY LANTERN_BUILT_UNITS ${unit})
    set_property(GLOBAL APPEND PROPERTY LANTERN_UNIT_SOURCES_${unit} ${sources})
    set_property(GLOBAL APPEND PROPERTY LANTERN_UNIT_USES_${unit} ${UNIT_USES})
    lantern_unit_folders(${dirs})
    if(UNIT_SOURCE_NAME)
        set_property(SOURCE ${sources} TARGET_DIRECTORY lantern_objects APPEND
                     PROPERTY COMPILE_DEFINITIONS "GGML_SOURCE_NAME=\"${UNIT_SOURCE_NAME}\"")
    endif()
    if(UNIT_LIST)
        set_property(GLOBAL APPEND PROPERTY ${UNIT_LIST} ${sources})
    endif()
endfunction()

# Adds folders (generated headers of the build folder) to the private
# include path of the calling folder's unit.
function(lantern_unit_folders)
    lantern_unit_of(${CMAKE_CURRENT_SOURCE_DIR} unit)
    set_property(GLOBAL APPEND PROPERTY LANTERN_UNIT_DIRS_${unit} ${ARGN})
    target_include_directories(lantern_internal INTERFACE ${ARGN})
endfunction()

# The units a unit uses, as its lantern_unit calls list them (none for a
# unit this build leaves out).
function(lantern_unit_uses unit out)
    get_property(uses GLOBAL PROPERTY LANTERN_UNIT_USES_${unit})
    list(REMOVE_DUPLICATES uses)
    set(${out} ${uses} PARENT_SCOPE)
endfunction()

# Checks every unit's uses against the levels and gives each unit's sources
# their include path. Called once, after the last unit.
function(lantern_units_finish)
    get_property(built GLOBAL PROPERTY LANTERN_BUILT_UNITS)
    list(REMOVE_DUPLICATES built)
    foreach(unit IN LISTS built)
        get_property(level GLOBAL PROPERTY LANTERN_UNIT_LEVEL_${unit})
        get_property(dirs GLOBAL PROPERTY LANTERN_UNIT_DIRS_${unit})
        lantern_unit_uses(${unit} uses)
        foreach(used IN LISTS uses)
            if(NOT used IN_LIST LANTERN_UNITS)
                message(FATAL_ERROR "unit ${unit} uses ${used}, which cmake/lantern-layers.txt does not list")
            endif()
            get_property(used_level GLOBAL PROPERTY LANTERN_UNIT_LEVEL_${used})
            if(NOT used_level LESS level)
                message(FATAL_ERROR "unit ${unit} (level ${level}) uses ${used} (level ${used_level}): "
                                    "a unit uses only units of lower levels")
            endif()
            # a unit this build leaves out still has its folder
            get_property(used_dirs GLOBAL PROPERTY LANTERN_UNIT_DIRS_${used})
            list(APPEND dirs ${PROJECT_SOURCE_DIR}/${used} ${used_dirs})
        endforeach()
        list(REMOVE_DUPLICATES dirs)
        get_property(sources GLOBAL PROPERTY LANTERN_UNIT_SOURCES_${unit})
        set_property(SOURCE ${sources} TARGET_DIRECTORY lantern_objects APPEND PROPERTY INCLUDE_DIRECTORIES ${dirs})
    endforeach()
endfunction()

# A program of the tree's own folders (tools/, examples/, bench/) written to
# the build folder's top or to OUTPUT_DIR.
function(lantern_program name)
    cmake_parse_arguments(PROG "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${PROG_SOURCES})
    target_link_libraries(${name} PRIVATE ${PROG_LIBS})
    if(NOT PROG_OUTPUT_DIR)
        set(PROG_OUTPUT_DIR ${PROJECT_BINARY_DIR})
    endif()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROG_OUTPUT_DIR})
endfunction()
