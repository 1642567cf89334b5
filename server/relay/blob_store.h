#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Where the relay's files live, apart from what the relay knows of them. A blob has a name (the
// relay's file ID), is written once by one writer that holds it exclusively (also against other
// servers sharing the store), and is readable once committed. A writer that goes away without
// committing or aborting leaves its bytes pending, as a server that died would: whoever takes it
// over may continue from them.
namespace tandrel::server {

// The store has no room for the bytes; nothing of them is kept.
class BlobStoreFull : public std::runtime_error {
public:
    BlobStoreFull() : std::runtime_error("the blob store is full") {}
};

// The pending bytes of one blob, held exclusively until destruction, commit or abort.
class BlobWriter {
public:
    virtual ~BlobWriter() = default;
    // Bytes pending: what an earlier writer left, and what this one appended.
    virtual std::uint64_t size() const = 0;
    // Up to `size` pending bytes from `offset`; 0 at the end.
    virtual std::size_t read(std::uint64_t offset, char* out, std::size_t size) = 0;
    // Drops what an earlier writer left.
    virtual void start_over() = 0;
    // BlobStoreFull when the store has no room.
    virtual void append(const char* data, std::size_t size) = 0;
    // Makes the pending bytes the blob, with `digest` kept beside it. The writer still holds
    // the name until it is destroyed.
    virtual void commit(const std::string& digest) = 0;
    // Gives the name up; `keep_bytes`: what is pending stays for a later writer.
    virtual void abort(bool keep_bytes) = 0;
};

// A committed blob, readable for as long as it is held, even once removed.
class BlobReader {
public:
    virtual ~BlobReader() = default;
    virtual std::uint64_t size() const = 0;
    // The digest committed with it; empty when there is none.
    virtual std::string digest() const = 0;
    // Up to `size` bytes from `offset`; 0 at the end.
    virtual std::size_t read(std::uint64_t offset, char* out, std::size_t size) = 0;
};

class BlobStore {
public:
    virtual ~BlobStore() = default;
    // The pending blob of this name, created when there is none; nullptr while another writer
    // holds it.
    virtual std::unique_ptr<BlobWriter> write(const std::string& name) = 0;
    // Runs `settle` while holding the pending blob of this name when no writer holds it any
    // more (its bytes stay); does nothing while one does, or while its commit is under way.
    virtual void when_abandoned(const std::string& name, const std::function<void()>& settle) = 0;
    // How many bytes are pending for this name; 0 when none.
    virtual std::uint64_t pending_size(const std::string& name) const = 0;
    // The committed blob; nullptr when there is none.
    virtual std::unique_ptr<BlobReader> read(const std::string& name) = 0;
    // Removes the blob, its pending bytes and its digest; what is missing is no error.
    virtual void remove(const std::string& name) = 0;
    // The names that have anything in the store, committed, pending or a digest, and whatever
    // else the store holds that is no blob (to be removed by its name).
    virtual std::vector<std::string> list() const = 0;

    // Free bytes now, less what others sharing the room must keep.
    virtual std::uint64_t free_space() const = 0;
    // The whole room's size; 0 when it cannot be told.
    virtual std::uint64_t capacity() const = 0;
};

} // namespace tandrel::server
