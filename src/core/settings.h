#pragma once

#include <string>

#include <QString>

// The program's fixed settings. None of them can change at run time.
namespace tandrel {

inline const QString APP_VERSION = QStringLiteral("v1.0");
inline const QString KEYRING_SERVICE = QStringLiteral("Tandrel");

inline constexpr int SEND_TIMEOUT = 60;                 // seconds
inline constexpr int RECV_TIMEOUT = 60;                 // seconds
inline constexpr int WH_TIMER_INTERVAL = 5000;          // ms
inline constexpr int EXPIRY_TIMER_INTERVAL = 60000;     // ms
inline constexpr int REFRESH_INTERVAL = 10000;          // ms
inline constexpr int CLIPBOARD_CHECK_INTERVAL_MS = 500; // ms
inline constexpr int FILE_DOWNLOAD_CHUNK_SIZE = 65536;  // bytes
inline constexpr int FILE_ACK_TIMEOUT_MS = 30000;       // a file_request's wait for its file_ack

// The service's base URL, without a trailing slash.
std::string api_base_url();
// PEM file of CAs that verify the service and the relay; empty means the system's CAs.
std::string ca_bundle();

// Where the service is and which CAs verify it. The window passes one to everything that
// talks to the service so a test can point a whole window at its own server.
struct ServiceEndpoint {
    std::string base_url = api_base_url();
    std::string ca_bundle = tandrel::ca_bundle();
};

// ~/.clipboard_sync and the files in it. Computed from $HOME on every call so that
// tests can point HOME at a temporary folder.
QString config_dir();
QString config_file();

// Folder of the pictures; beside the executable in the build tree, under
// share/tandrel once installed.
QString icon_dir();
QString icon_path(const QString& file_name);
// The arrival sound, found the same way.
QString sound_path();

} // namespace tandrel
