# The layers of src/, from the bottom up; each folder is one layer (README, "Layout"). A folder may
# include its own headers and those of the folders before it in this list, never those after it,
# and its library links only the libraries before it. The include rule is checked by
# cmake/KvLayerCheck.cmake (test Layout.IncludesGoOnlyDown); a folder of code under src/ that is not
# named here fails that check too.
set(KV_LAYERS
    base        # small utilities that know no device: XML reader, file writer, texts, numbers, clock, logger, listener list, lock order
    link        # ports, device messages and channels, the context interface: the wire and nothing above it
    settings    # the settings store and file, plug-in state files, known plug-ins and the reference to one
    device      # the value model, the guitar status and the controller's global settings
    patch       # patches, sounds, instruments, properties, text edits and undo, XML, hardware records, differences, factory tables, patch lists
    library     # the patch library and its persistence, library files, importer and exporter
    audio       # the audio graphs, the hosted and built-in plug-ins, the external-synth output
    firmware    # the firmware download engine and the update state machine
    play        # the play model, and what turns device messages into its actions: navigation, foot switches, the foot controller
    core        # the processor core and the audio host
    lookandfeel # the look-and-feel classes
    app)        # the application, its window and pages

# The user interface; the layers below it are the engine.
set(KV_UI_LAYERS lookandfeel app)

# Folders of tests/ that hold no layer's tests.
set(KV_TEST_SUPPORT_FOLDERS sim support fixtures fuzz)
