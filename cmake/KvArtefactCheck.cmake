# Checks that the repository keeps no libFuzzer artefacts: none is tracked, and .gitignore keeps
# out the files a fuzzing run leaves in the folder it runs in. Outside a git checkout there is
# nothing to check. Run: cmake -DKV_SOURCE_DIR=<tree> -P cmake/KvArtefactCheck.cmake
cmake_minimum_required(VERSION 3.22)

if(NOT KV_SOURCE_DIR)
    message(FATAL_ERROR "KvArtefactCheck: set KV_SOURCE_DIR to the tree to check")
endif()

find_program(GIT git)
execute_process(COMMAND "${GIT}" -C "${KV_SOURCE_DIR}" rev-parse --is-inside-work-tree
                RESULT_VARIABLE in_checkout OUTPUT_QUIET ERROR_QUIET)
if(NOT GIT OR NOT in_checkout EQUAL 0)
    message(STATUS "KvArtefactCheck: ${KV_SOURCE_DIR} is no git checkout; nothing to check")
    return()
endif()

set(kinds crash leak timeout oom slow-unit)
set(breaches "")

execute_process(COMMAND "${GIT}" -C "${KV_SOURCE_DIR}" ls-files OUTPUT_VARIABLE tracked)
string(REPLACE "\n" ";" tracked "${tracked}")
foreach(file IN LISTS tracked)
    get_filename_component(name "${file}" NAME)
    foreach(kind IN LISTS kinds)
        if(name MATCHES "^${kind}-[0-9a-f]+$")
            string(APPEND breaches "\n  ${file} is a fuzzer artefact")
        endif()
    endforeach()
endforeach()

foreach(kind IN LISTS kinds)
    foreach(folder . fuzz)
        set(probe "${folder}/${kind}-2ad8e83dc07c414bf8b03c1292cca5cd38a53dd8")
        execute_process(COMMAND "${GIT}" -C "${KV_SOURCE_DIR}" check-ignore --no-index -q "${probe}"
                        RESULT_VARIABLE ignored)
        if(NOT ignored EQUAL 0)
            string(APPEND breaches "\n  ${probe} would not be ignored")
        endif()
    endforeach()
endforeach()

if(breaches)
    message(FATAL_ERROR "Fuzzer artefacts in the tree:${breaches}")
endif()
