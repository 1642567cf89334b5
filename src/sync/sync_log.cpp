/*
 * Holds the single definition of the logging category the header declares.
 */
#include "sync/sync_log.h"

namespace tandrel {

Q_LOGGING_CATEGORY(lcSync, "tandrel.sync", QtWarningMsg)

} // namespace tandrel
