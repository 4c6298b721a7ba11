#pragma once

#include <exception>

#include <juce_core/juce_core.h>

/** The system's only exception type: an error code and a message. */
class KvException : public std::exception
{
public:
    KvException (int code, const juce::String& message) : code_ (code), message_ (message) {}

    int getCode() const noexcept                       { return code_; }
    const juce::String& getMessage() const noexcept    { return message_; }

private:
    int code_;
    juce::String message_;
};
