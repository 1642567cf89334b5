#pragma once

#include <stdexcept>
#include <string>

#include <QString>

namespace tandrel {

// Failures inside the program are exceptions; the handlers that user actions and timers start
// catch them and turn them into message boxes. what() is the description shown as {e}.
class Error : public std::runtime_error {
public:
    explicit Error(const char* what) : std::runtime_error(what) {}
    explicit Error(const std::string& what) : std::runtime_error(what) {}
    explicit Error(const QString& what) : std::runtime_error(what.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// This device's certificate files cannot be used (gone, cut short, a key that does not belong to
// the certificate): only a new sign-in, which writes them anew, brings the device back.
class CredentialFilesError : public Error {
public:
    using Error::Error;
};

} // namespace tandrel
