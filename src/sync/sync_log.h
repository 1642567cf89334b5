#pragma once

#include <QLoggingCategory>

// The logging category of the sync layer ("tandrel.sync"). Warnings are shown by default;
// "tandrel.sync.debug=true" in QT_LOGGING_RULES shows the rest. No line carries clipboard text
// or a message's contents.
namespace tandrel {

Q_DECLARE_LOGGING_CATEGORY(lcSync)

} // namespace tandrel
