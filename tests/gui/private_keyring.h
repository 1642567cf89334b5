#pragma once

#include <string>

// The gnome-keyring of scripts/lib/private-keyring, which a test may lock or end because no
// other test shares it. Plain D-Bus calls: libsecret keeps one connection to the Secret Service
// per process, and the test must not go through the program's own.
namespace tandrel::test::private_keyring {

// The daemon the wrapper started, from its environment; 0 outside the wrapper.
long long daemon_pid();
// The process that owns the Secret Service's name now (the wrapper's daemon, or one the bus
// started after it was ended); 0 when none does.
long long serving_pid();

// Locks the login keyring, as the desktop does when the screen locks.
bool lock(std::string* error);
// Unlocks the login keyring with its password, without a prompt (starting a daemon on demand
// when the first one was ended).
bool unlock(std::string* error);

} // namespace tandrel::test::private_keyring
