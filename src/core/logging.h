#pragma once

#include <QLoggingCategory>

namespace tandrel {

// "tandrel.core": the local store and settings. Warnings and worse show by default
// (QT_LOGGING_RULES="tandrel.core.debug=true" shows the rest). A line never carries a secret:
// entry names, paths and the store's own error texts only, never an entry's value.
Q_DECLARE_LOGGING_CATEGORY(lcCore)

} // namespace tandrel
