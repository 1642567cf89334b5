#pragma once

#include <QLoggingCategory>

// The logging categories of the net layer. Warnings are shown by default; the rest is turned
// on with QT_LOGGING_RULES, e.g. "tandrel.net.*.debug=true". No line carries a password, a
// key, a token or a message's text.
namespace tandrel {

Q_DECLARE_LOGGING_CATEGORY(lcMqtt) // "tandrel.net.mqtt": the broker connection
Q_DECLARE_LOGGING_CATEGORY(lcRest) // "tandrel.net.rest": requests to the service

} // namespace tandrel
