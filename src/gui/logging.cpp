/*
 * Defines the GUI's log category, with warnings as its default threshold.
 */
#include "gui/logging.h"

namespace tandrel {

Q_LOGGING_CATEGORY(lcGui, "tandrel.gui", QtWarningMsg)

} // namespace tandrel
