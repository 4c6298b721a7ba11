# Our warning set, applied per source file so that JUCE's module sources (compiled inside
# kv_engine) keep their own flags while ours treat every warning as an error.
set(KV_WARNING_FLAGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
    -Wold-style-cast -Woverloaded-virtual)

# The gcc builds hold the line; clang's fuzz build warns in its own ways and only reports.
if(NOT KV_FUZZ)
    list(APPEND KV_WARNING_FLAGS -Werror)
endif()

# The engine sees JUCE's module folder with -I (it compiles the modules); naming it with -isystem
# as well makes GCC treat it as a system folder for our files, so JUCE's headers stay quiet.
function(kv_apply_warnings)
    foreach(source IN LISTS ARGN)
        set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS
            -isystem ${JUCE_MODULES_DIR} ${KV_WARNING_FLAGS})
    endforeach()
endfunction()

# The same for a target all of whose sources are ours; a file with options of its own would be left
# out of the target's unity build.
function(kv_apply_target_warnings target)
    target_compile_options(${target} PRIVATE -isystem ${JUCE_MODULES_DIR} ${KV_WARNING_FLAGS})
endfunction()
