#pragma once

#include <string>

namespace tandrel::test {

// A second keyring in the test session's Secret Service, holding one Tandrel entry, and locked.
// Nothing can unlock it during the test (the session has no prompter that can show), so every
// read of that entry fails with "locked" while the entries in the login keyring stay readable:
// a credential store that fails for one entry and works for the others. The destructor deletes
// the keyring.
class LockedKeyring {
public:
    LockedKeyring(const std::string& entry, const std::string& value);
    ~LockedKeyring();
    LockedKeyring(const LockedKeyring&) = delete;
    LockedKeyring& operator=(const LockedKeyring&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    std::string path_; // the keyring's D-Bus object path, once made
    std::string error_;
};

} // namespace tandrel::test
