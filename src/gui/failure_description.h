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

// The text of a box about a failed sign-in: the service's refusal of the login (401 or 403)
// blames the address or the password; any other failure (no service, a keyring that cannot
// store the sign-in) is said as it is, as describe_for_box says it.
QString sign_in_failure_text(const std::exception& failure, const QStringList& secrets = {});

// The text of a box about a failed step with a mailed code (sign-up verification, password
// update): `what` failed, then the service's refusal or the failure's description.
QString code_step_failure_text(const QString& what, const std::exception& failure,
                               const QStringList& secrets = {});

// The text with its line breaks folded into spaces, for a diagnostic line.
QString one_line(QString text);

} // namespace tandrel
