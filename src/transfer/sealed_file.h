#pragma once

#include <string>

#include "crypto/secret_key.h"

// A file as it travels while the account's sync is end-to-end encrypted: sealed whole into a
// file of its own before the upload (so that a resumed upload sends the same bytes again), and
// opened after the download, into a folder of its own, so that nothing enters Downloads before
// its last piece has verified. Paths are in the file system's own encoding.
namespace tandrel {

// Seals the file at `plain_path` into a new file at `sealed_path` (mode 0600, replaced if it
// is there). Throws TransferError when either cannot be read or written.
void seal_file(const std::string& plain_path, const std::string& sealed_path, const SecretKey& key);

// Opens the sealed file into `folder`/`name` (the last component of `name` only; the folder is
// made, mode 0700) and returns that path. Throws TransferError (SEALED_FILE_REFUSED when a piece
// does not verify), leaving neither the folder nor a part of the file behind.
std::string open_sealed_file(const std::string& sealed_path, const std::string& folder,
                             const std::string& name, const SecretKey& key);

inline constexpr const char* SEALED_FILE_REFUSED =
    "The file did not verify: it was changed or damaged on the way, or sealed with another "
    "passphrase. Nothing was saved.";

} // namespace tandrel
