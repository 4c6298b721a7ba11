# Embedded resources: every file under src/resources/ plus the two typefaces made at build time,
# compiled into the static library kv_resources as byte arrays in namespace BinaryData
# (header "BinaryData.h"; a file "Name.ext" becomes BinaryData::Name_ext and Name_extSize).
#
# juce_add_binary_data is not used: it wants its inputs to exist at configure time and does not
# rebuild when one of them changes.

pkg_check_modules(KV_FREETYPE REQUIRED IMPORTED_TARGET freetype2)

set(KV_TYPEFACE_FONT_DIR "/usr/share/fonts/truetype/dejavu" CACHE PATH
    "Folder of the font files that the embedded typefaces are made from (Debian: fonts-dejavu-core)")
set(KV_REGULAR_FONT_FILE "${KV_TYPEFACE_FONT_DIR}/DejaVuSans.ttf")
set(KV_HEAVY_FONT_FILE "${KV_TYPEFACE_FONT_DIR}/DejaVuSans-Bold.ttf")

foreach(font_file IN ITEMS "${KV_REGULAR_FONT_FILE}" "${KV_HEAVY_FONT_FILE}")
    if(NOT EXISTS "${font_file}")
        message(FATAL_ERROR "Missing font file ${font_file}: install fonts-dejavu-core (scripts/install-deps.sh)")
    endif()
endforeach()

# The typeface generator runs on the build machine and links the framework alone.
add_executable(kv_fontgen tools/fontgen/FontGen.cpp)
kv_apply_warnings(tools/fontgen/FontGen.cpp)
target_link_libraries(kv_fontgen PRIVATE kv_juce PkgConfig::KV_FREETYPE)
target_precompile_headers(kv_fontgen REUSE_FROM ${KV_PRECOMPILED_HEADER_TARGET})

set(KV_GENERATED_RESOURCE_DIR "${CMAKE_CURRENT_BINARY_DIR}/kv_generated_resources")
file(MAKE_DIRECTORY "${KV_GENERATED_RESOURCE_DIR}")

set(KV_REGULAR_TYPEFACE "${KV_GENERATED_RESOURCE_DIR}/RegularTypeface.bin")
set(KV_HEAVY_TYPEFACE "${KV_GENERATED_RESOURCE_DIR}/HeavyTypeface.bin")

add_custom_command(OUTPUT "${KV_REGULAR_TYPEFACE}"
    COMMAND kv_fontgen --kerning "DejaVu Sans" "${KV_REGULAR_FONT_FILE}" "${KV_REGULAR_TYPEFACE}"
    DEPENDS kv_fontgen "${KV_REGULAR_FONT_FILE}"
    COMMENT "Making the embedded regular typeface"
    VERBATIM)

add_custom_command(OUTPUT "${KV_HEAVY_TYPEFACE}"
    COMMAND kv_fontgen "DejaVu Sans Bold" "${KV_HEAVY_FONT_FILE}" "${KV_HEAVY_TYPEFACE}"
    DEPENDS kv_fontgen "${KV_HEAVY_FONT_FILE}"
    COMMENT "Making the embedded heavy typeface"
    VERBATIM)

file(GLOB_RECURSE KV_RESOURCE_FILES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/resources/*")
# The factory patch table belongs to the engine's own data (cmake/KvEngineData.cmake).
list(FILTER KV_RESOURCE_FILES EXCLUDE REGEX "/FactoryHardwarePatchTable\\.csv$")
# The firmware images belong to the engine too (cmake/KvFirmwareImages.cmake).
list(FILTER KV_RESOURCE_FILES EXCLUDE REGEX "/src/resources/firmware/")
# Notes beside the artwork are for people, not for the program.
list(FILTER KV_RESOURCE_FILES EXCLUDE REGEX "/src/resources/artwork/[^/]*\\.md$")
list(APPEND KV_RESOURCE_FILES "${KV_REGULAR_TYPEFACE}" "${KV_HEAVY_TYPEFACE}")

set(KV_RESOURCE_CODE_DIR "${CMAKE_CURRENT_BINARY_DIR}/kv_resources")
file(MAKE_DIRECTORY "${KV_RESOURCE_CODE_DIR}")

list(JOIN KV_RESOURCE_FILES "\n" kv_resource_list)
set(KV_RESOURCE_LIST_FILE "${KV_RESOURCE_CODE_DIR}/input_file_list")
file(CONFIGURE OUTPUT "${KV_RESOURCE_LIST_FILE}" CONTENT "${kv_resource_list}\n")

# The generator writes one source file per resource and a header.
set(KV_RESOURCE_SOURCES)
list(LENGTH KV_RESOURCE_FILES kv_resource_count)
foreach(index RANGE 1 ${kv_resource_count})
    list(APPEND KV_RESOURCE_SOURCES "${KV_RESOURCE_CODE_DIR}/BinaryData${index}.cpp")
endforeach()

add_custom_command(OUTPUT ${KV_RESOURCE_SOURCES} "${KV_RESOURCE_CODE_DIR}/BinaryData.h"
    COMMAND juce::juceaide binarydata BinaryData BinaryData.h "${KV_RESOURCE_CODE_DIR}" "${KV_RESOURCE_LIST_FILE}"
    DEPENDS "${KV_RESOURCE_LIST_FILE}" ${KV_RESOURCE_FILES}
    COMMENT "Embedding resources"
    VERBATIM)

add_library(kv_resources STATIC ${KV_RESOURCE_SOURCES} "${KV_RESOURCE_CODE_DIR}/BinaryData.h")
target_include_directories(kv_resources SYSTEM INTERFACE "${KV_RESOURCE_CODE_DIR}")
