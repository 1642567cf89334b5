/*
 * Defines the category object behind the header's declaration, with its default threshold.
 */
#include "core/logging.h"

namespace tandrel {

Q_LOGGING_CATEGORY(lcCore, "tandrel.core", QtWarningMsg)

} // namespace tandrel
