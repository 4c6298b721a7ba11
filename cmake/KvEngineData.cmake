# Data the engine embeds: the factory hardware patch table. A binary-data library of its own,
# linked by kv_engine; it compiles no JUCE module.
set(KV_FACTORY_PATCH_TABLE ${CMAKE_CURRENT_LIST_DIR}/../src/resources/FactoryHardwarePatchTable.csv)
set(KV_FACTORY_PATCH_TABLE_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/GenerateFactoryHardwarePatchTable.cmake)

juce_add_binary_data(kv_engine_data
    NAMESPACE KvEngineData
    HEADER_NAME KvEngineData.h
    SOURCES ${KV_FACTORY_PATCH_TABLE})

# juce_add_binary_data regenerates only when its list of files changes; an edited table must
# reach the program too.
add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/juce_binarydata_kv_engine_data/JuceLibraryCode/BinaryData1.cpp
    APPEND DEPENDS ${KV_FACTORY_PATCH_TABLE})

if(KV_BUILD_TESTS)
    # The committed table is the generator's output, byte for byte.
    add_test(NAME FactoryHardwarePatchTable.MatchesItsGenerator
        COMMAND ${CMAKE_COMMAND} -DCOMPARE_WITH=${KV_FACTORY_PATCH_TABLE}
                -P ${KV_FACTORY_PATCH_TABLE_GENERATOR})
    # A check of the repository's files (tests/CMakeLists.txt's label).
    set_tests_properties(FactoryHardwarePatchTable.MatchesItsGenerator PROPERTIES LABELS repository)
endif()
