#include "app/QuitSignals.h"
#include "app/StandaloneApplication.h"

JUCE_CREATE_APPLICATION_DEFINE (standaloneApplication)

int main (int argc, char* argv[])
{
    // Before anything is built: from here on a quit signal never ends the program by the default
    // action, whatever moment it comes at.
    QuitSignals::takeOver();

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
