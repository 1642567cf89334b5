#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The data folder holds secrets: every folder gets mode 0700 and every file 0600, set
// explicitly whatever the umask, and files are replaced by writing a new file and renaming it,
// so a crash never leaves a half-written key or certificate behind.
namespace tandrel::server {

namespace fs = std::filesystem;

// Creates the folder (and missing parents) when absent and sets its mode to 0700.
void ensure_private_dir(const fs::path& dir);

// Takes `dir` as the server's data folder and sets its mode to 0700. A missing folder is
// created and marked as ours (DATA_DIR_MARKER). An existing one is taken only when it is ours:
// marked, or holding the key and database of a data folder made before the mark existed, or
// empty; and owned by this user. Anything else (`--data /tmp`, a home folder given by mistake)
// is refused with the reason, and its mode stays as it was.
void claim_data_dir(const fs::path& dir);
inline constexpr const char* DATA_DIR_MARKER = ".tandrel-server";

// Writes the bytes to a new file beside `path` and renames it over `path`; mode 0600.
void write_private_file(const fs::path& path, std::string_view bytes);

// Writes the bytes to `path`, which must not exist yet; mode 0600. False when it exists.
bool create_private_file(const fs::path& path, std::string_view bytes);

// The whole file, or nothing when it does not exist. Other read failures throw.
std::optional<std::string> read_file(const fs::path& path);

// Sets mode 0600 on an existing file.
void make_private(const fs::path& path);

} // namespace tandrel::server
