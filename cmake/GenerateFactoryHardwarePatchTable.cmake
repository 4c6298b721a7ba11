# Produces the factory settings of the controller's 240 hardware patches as CSV text: a header of
# 61 column labels, then one line per hardware slot in slot order, every line ended by LF.
#
# Script mode only:
#   cmake -DOUTPUT=src/resources/FactoryHardwarePatchTable.csv -P cmake/GenerateFactoryHardwarePatchTable.cmake
#   cmake -DCOMPARE_WITH=<file> -P cmake/GenerateFactoryHardwarePatchTable.cmake
# The second form fails unless <file> holds exactly the text this script produces; the tests run
# it against the committed table, which the engine embeds.
cmake_minimum_required(VERSION 3.22)

set(labels
    "Patch No:" "Patch Name:" "Patch Hold Mode:" "Patch Split Low:" "Patch Split High:"
    "Patch Arp. Mode:" "Patch Arp. Speed:" "Patch Arp. Length:" "Patch Pick Sens.:")
foreach(prefix Sound1 Sound2 Sound3 Sound4 Hold)
    foreach(suffix "Program:" "Bank LSB:" "Bank MSB:" "Quantize Mode:" "Transpose:" "Volume:"
                   "Dynamics Sens:" "Dynamics Offs:" "Reverb:")
        list(APPEND labels "${prefix} ${suffix}")
    endforeach()
endforeach()
list(APPEND labels
    "Mono/Poly:" "Sound1 Enable:" "Sound2 Enable:" "Sound3 Enable:" "Sound4 Enable:"
    "Hold Enable:" "Bend Range:")

list(JOIN labels "," table)
string(APPEND table "\n")

# Sounds 2 to 4 and the hold sound are the same on every patch.
set(idle_sound "0,0,0,Auto,0,off,10,0,off")
set(idle_sounds "${idle_sound},${idle_sound},${idle_sound},${idle_sound}")

foreach(line RANGE 1 240)
    if(line EQUAL 240)
        set(name "Basic Mode Settings")
        set(program 0)
        set(poly 1)
    elseif(line LESS_EQUAL 128)
        if(line EQUAL 3 OR line EQUAL 4)
            set(name "Mono Program ${line}")
            set(poly 0)
        else()
            set(name "Poly Program ${line}")
            set(poly 1)
        endif()
        math(EXPR program "${line} - 1")
    else()
        math(EXPR number "${line} - 128")
        set(name "Mono Program ${number}")
        set(poly 0)
        math(EXPR program "${line} - 129")
        if(line EQUAL 147)
            # The factory set plays this one mono patch on program 20, not 18.
            set(program 20)
        endif()
    endif()

    if(line EQUAL 1 OR line EQUAL 3 OR line EQUAL 240)
        set(quantize "Trigger")
        set(bend_range 2)
    else()
        set(quantize "Auto")
        set(bend_range 12)
    endif()

    string(APPEND table
        "${line},${name},SUSTAIN,216,223,SEQUENTIAL,120,60,P5,"
        "${program},0,0,${quantize},0,off,10,0,off,${idle_sounds},"
        "${poly},On,Off,Off,Off,Off,${bend_range}\n")
endforeach()

if(DEFINED OUTPUT)
    file(WRITE "${OUTPUT}" "${table}")
elseif(DEFINED COMPARE_WITH)
    if(NOT EXISTS "${COMPARE_WITH}")
        message(FATAL_ERROR "${COMPARE_WITH} does not exist")
    endif()
    file(READ "${COMPARE_WITH}" existing)
    if(NOT existing STREQUAL table)
        message(FATAL_ERROR "${COMPARE_WITH} differs from the generated table; regenerate it with "
                            "cmake -DOUTPUT=${COMPARE_WITH} -P ${CMAKE_CURRENT_LIST_FILE}")
    endif()
else()
    message(FATAL_ERROR "Pass -DOUTPUT=<file> or -DCOMPARE_WITH=<file>")
endif()
