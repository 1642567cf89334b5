#pragma once

#include "relay/blob_store.h"

#include <filesystem>

// Blobs as files in one folder: <name>.part while pending, renamed to <name> once committed,
// with its digest in <name>.sha256. A writer holds an exclusive flock on the .part file, so
// that servers sharing the folder (on one host, or over a file system that passes flock on)
// tell a running upload from one whose server died: the lock goes with the process.
namespace tandrel::server {

class FolderBlobStore : public BlobStore {
public:
    // `database_dir`: the folder of a database file that must never be filled; when it shares
    // the folder's file system, its share is kept free. Empty: the database lives elsewhere.
    explicit FolderBlobStore(std::filesystem::path dir, std::filesystem::path database_dir = {});

    std::unique_ptr<BlobWriter> write(const std::string& name) override;
    void when_abandoned(const std::string& name, const std::function<void()>& settle) override;
    std::uint64_t pending_size(const std::string& name) const override;
    std::unique_ptr<BlobReader> read(const std::string& name) override;
    void remove(const std::string& name) override;
    std::vector<std::string> list() const override;
    std::uint64_t free_space() const override;
    std::uint64_t capacity() const override;

private:
    std::uint64_t database_share() const;

    std::filesystem::path dir_;
    std::filesystem::path database_dir_;
};

} // namespace tandrel::server
