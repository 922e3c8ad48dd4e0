#pragma once
// Exceptions of the expression language and of the feature side of the plug-in SDK.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvex_plugin_sdk {

namespace ingestor::jsonexpr {

// Raised by the expression compiler; the message alone says what went wrong.
class JsonExpressionCompileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace ingestor::jsonexpr

namespace qev {

// Raised by descriptor-expression sets and by publishing a feature under an empty name.
class JsonLogicError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace qev

// Failure reported to the plug-in host: a status code beside the message. Immutable once built.
class CorvexPluginException : public std::exception {
public:
    CorvexPluginException(std::int32_t status, std::string message)
        : status_(status), message_(std::move(message)) {}

    ~CorvexPluginException() override = default;

    const char* what() const noexcept override { return message_.c_str(); }

    std::int32_t status() const noexcept { return status_; }
    const std::string& message() const noexcept { return message_; }

private:
    std::int32_t status_;
    std::string message_;
};

} // namespace corvex_plugin_sdk
