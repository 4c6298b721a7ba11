# Checks the layers (cmake/KvLayers.cmake) in a source tree:
# - every folder of src/ that holds code is a layer;
# - every `#include "folder/..."` of a file in src/ names its own layer or a layer below it;
# - every folder of tests/ that holds code mirrors a layer or is a support folder.
# Fails listing each breach. Run: cmake -DKV_SOURCE_DIR=<tree> -P cmake/KvLayerCheck.cmake
cmake_minimum_required(VERSION 3.22)
include("${CMAKE_CURRENT_LIST_DIR}/KvLayers.cmake")

if(NOT KV_SOURCE_DIR)
    message(FATAL_ERROR "KvLayerCheck: set KV_SOURCE_DIR to the tree to check")
endif()

set(breaches "")

file(GLOB folders LIST_DIRECTORIES true RELATIVE "${KV_SOURCE_DIR}/src" "${KV_SOURCE_DIR}/src/*")
foreach(folder IN LISTS folders)
    if(NOT IS_DIRECTORY "${KV_SOURCE_DIR}/src/${folder}")
        continue()
    endif()

    file(GLOB_RECURSE files RELATIVE "${KV_SOURCE_DIR}/src" "${KV_SOURCE_DIR}/src/${folder}/*.h"
                                                            "${KV_SOURCE_DIR}/src/${folder}/*.cpp")
    if(NOT files)
        continue()   # data, e.g. resources/
    endif()

    list(FIND KV_LAYERS "${folder}" rank)
    if(rank EQUAL -1)
        string(APPEND breaches "\n  src/${folder}/ holds code but is no layer of cmake/KvLayers.cmake")
        continue()
    endif()

    foreach(file IN LISTS files)
        file(STRINGS "${KV_SOURCE_DIR}/src/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/[^\"]+\"")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
            string(REGEX REPLACE "/.*$" "" included_folder "${included}")
            list(FIND KV_LAYERS "${included_folder}" included_rank)
            if(included_rank GREATER rank)
                string(APPEND breaches "\n  src/${file} includes ${included}: ${included_folder}/ is above ${folder}/")
            endif()
        endforeach()
    endforeach()
endforeach()

file(GLOB test_folders LIST_DIRECTORIES true RELATIVE "${KV_SOURCE_DIR}/tests" "${KV_SOURCE_DIR}/tests/*")
foreach(folder IN LISTS test_folders)
    if(NOT IS_DIRECTORY "${KV_SOURCE_DIR}/tests/${folder}" OR folder IN_LIST KV_LAYERS
       OR folder IN_LIST KV_TEST_SUPPORT_FOLDERS)
        continue()
    endif()

    file(GLOB_RECURSE files "${KV_SOURCE_DIR}/tests/${folder}/*.h" "${KV_SOURCE_DIR}/tests/${folder}/*.cpp")
    if(files)
        string(APPEND breaches "\n  tests/${folder}/ mirrors no layer of cmake/KvLayers.cmake")
    endif()
endforeach()

if(breaches)
    message(FATAL_ERROR "Layers broken (a folder may include only its own and lower layers' headers):${breaches}")
endif()

message(STATUS "Layers kept: every include goes to its own or a lower layer")
