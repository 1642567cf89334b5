#pragma once

#include <exception>

#include <QString>
#include <QStringList>

// How a caught failure is put into words for a box, a line on standard output or a log line:
// never with a secret in it.
namespace tandrel {

// The failure's description, with every non-empty secret among `secrets` replaced.
QString describe_failure(const std::exception& failure, const QStringList& secrets = {});

// What a box says of the failure: the service's own words when it refused the call and gave
// them (not "HTTP 400 Bad Request from /path: ..."), else the failure's description; secrets
// hidden as above.
QString describe_for_box(const std::exception& failure, const QStringList& secrets = {});

// The text with its line breaks folded into spaces, for a diagnostic line.
QString one_line(QString text);

} // namespace tandrel
