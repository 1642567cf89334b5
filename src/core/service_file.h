#pragma once

#include <string>

#include <QString>

#include "core/settings.h"

// Which service this copy talks to, chosen at each start rather than when the program was
// built, so that one package serves every self-hosted service: the user's service file, else
// the machine's, else the build's values. A file holds "key = value" lines:
//
//   url = https://sync.example.org      (https only; a port may follow the host)
//   ca = /etc/ssl/sync-example-ca.pem   (optional: the CAs that verify the service and relay)
//
// Blank lines and lines that start with '#' are skipped.
namespace tandrel {

// $XDG_CONFIG_HOME/tandrel/service.conf, or ~/.config/tandrel/service.conf without it.
QString user_service_file();
// /etc/tandrel/service.conf.
QString system_service_file();

// The base URL the text names, as "https://HOST[:PORT]"; throws tandrel::Error saying why
// the text is not one (another scheme, a path, no host, ...).
std::string checked_service_url(const QString& text);

// The endpoint of this address and CA file (empty: the system's CAs); throws tandrel::Error
// like checked_service_url, or for a CA file that is not an absolute path to a readable file.
ServiceEndpoint checked_service(const QString& url, const QString& ca_file);

// The endpoint a file's text names; without `ca`, the system's CAs verify it. Throws
// tandrel::Error for a line that is not "key = value", an unknown key, a refused URL, or a
// CA file that is not an absolute path to a readable file.
ServiceEndpoint parse_service_file(const QString& text);

struct ConfiguredService {
    ServiceEndpoint endpoint; // what to use: always set, the build's values at worst
    QString file;             // the file it came from; empty for the build's values
    QString problem;          // why the file found was refused; empty when it was not
};

// The first of the two files that exists decides; a file that is refused leaves the build's
// values, with the problem said.
ConfiguredService configured_service(const QString& user_file = user_service_file(),
                                     const QString& system_file = system_service_file());

// Writes the user's file anew (folders made as needed, the old file replaced only once the new
// one is complete); an empty ca writes no `ca` line. Throws tandrel::Error when it cannot.
void write_service_file(const QString& path, const ServiceEndpoint& service);

// The host (and port, when one is given) of a base URL, as shown to the user.
QString service_host(const std::string& base_url);

} // namespace tandrel
