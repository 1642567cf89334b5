/*
 * Defines the category with warnings as its lowest default level.
 */
#include "transfer/transfer_log.h"

namespace tandrel {
Q_LOGGING_CATEGORY(lcTransfer, "tandrel.transfer", QtWarningMsg)
} // namespace tandrel
