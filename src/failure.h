// The one failure type of the plugin: it owns its text, so a message formatted at run time
// stays valid until whoever catches it has shown it.
#pragma once

#include <exception>
#include <string>
#include <utility>

class FailureMessage : public std::exception {
public:
    explicit FailureMessage(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};
