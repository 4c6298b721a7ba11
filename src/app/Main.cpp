#include "app/QuitSignals.h"
#include "app/StandaloneApplication.h"

JUCE_CREATE_APPLICATION_DEFINE (standaloneApplication)

namespace
{
    void takeQuitSignalsFirst()
    {
        QuitSignals::takeOver();
    }

    // Run before the initialisers of the libraries and the framework's static objects, which take
    // tens of milliseconds on a busy machine: from the first moment any code of the program runs,
    // a quit signal never ends it by the default action. Only the system's loader comes before.
    [[gnu::section (".preinit_array"), gnu::used]] void (*const takeQuitSignalsAtLoad)() = takeQuitSignalsFirst;
}

int main (int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;

    // The framework takes Ctrl+C for a flag of its own as it makes the message loop: made here,
    // the loop is the framework's main()'s, and the signal stays the program's.
    QuitSignals::takeBackAfter ([] { juce::MessageManager::getInstance(); });

    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
