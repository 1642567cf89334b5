/*
 * Gives the net layer's two logging categories their one definition.
 */
#include "net/net_log.h"

namespace tandrel {

Q_LOGGING_CATEGORY(lcMqtt, "tandrel.net.mqtt", QtWarningMsg)
Q_LOGGING_CATEGORY(lcRest, "tandrel.net.rest", QtWarningMsg)

} // namespace tandrel
