#pragma once

#include <QLoggingCategory>

// "tandrel.transfer": uploads and downloads at the relay and their worker threads. No line
// carries a per-transfer token.
namespace tandrel {
Q_DECLARE_LOGGING_CATEGORY(lcTransfer)
} // namespace tandrel
