#include "app/StandaloneApplication.h"

START_JUCE_APPLICATION (standaloneApplication)
