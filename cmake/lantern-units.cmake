# How a unit of the library adds its sources. Every unit is one folder with
# one CMakeLists.txt that calls lantern_unit once per list of sources:
#
#   lantern_unit(SOURCE_NAME <name> [LIST <global property>] SOURCES a.cpp ...)
#
# The sources are compiled into the library's objects; the folder joins the
# private include path that the library and its white-box programs (tests,
# benchmarks, developer tools) see through lantern_internal, never the
# programs that only link the library. SOURCE_NAME is the unit's name in the
# assertion reports of its sources (GGML_SOURCE_NAME), whatever the folder
# the files live in. LIST also records the sources' full paths in a global
# property, so that another target can compile the same list again
# (GGML_PURE_SOURCES: the pure layer every generation calls, compiled once;
# GGML_SHARED_SOURCES: the tensor-library sources every generation compiles
# under its own names; GGML_CURRENT_SOURCES: those of the current generation
# alone).
function(lantern_unit)
    cmake_parse_arguments(UNIT "" "SOURCE_NAME;LIST" "SOURCES" ${ARGN})
    list(TRANSFORM UNIT_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    target_sources(lantern_objects PRIVATE ${UNIT_SOURCES})
    target_include_directories(lantern_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    if(UNIT_SOURCE_NAME)
        set_property(SOURCE ${UNIT_SOURCES} TARGET_DIRECTORY lantern_objects APPEND
                     PROPERTY COMPILE_DEFINITIONS "GGML_SOURCE_NAME=\"${UNIT_SOURCE_NAME}\"")
    endif()
    if(UNIT_LIST)
        set_property(GLOBAL APPEND PROPERTY ${UNIT_LIST} ${UNIT_SOURCES})
    endif()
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
