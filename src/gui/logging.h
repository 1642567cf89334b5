#pragma once

#include <QLoggingCategory>

namespace tandrel {

// "tandrel.gui": the window's flows (session, devices, live sync). Warnings and worse show by
// default (QT_LOGGING_RULES="tandrel.gui.debug=true" shows the rest). A line never carries a
// password, token, key or clipboard text: failure descriptions go through describe_failure.
Q_DECLARE_LOGGING_CATEGORY(lcGui)

} // namespace tandrel
