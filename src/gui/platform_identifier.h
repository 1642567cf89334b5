#pragma once

#include <QString>

// The operating system this machine reports to the service when it registers as a device.
namespace tandrel {

// Lower-case identifier of the running system: "linux", "win32", "darwin", "cygwin", or the
// kernel's own lower-case name elsewhere (e.g. "freebsd").
QString platform_identifier();

// The identifier as sign-up verification sends it: folded onto "win32", "darwin", "linux"
// or "other" by its prefix.
QString normalised_platform(const QString& identifier);

} // namespace tandrel
