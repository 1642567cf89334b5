#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/errors.h"

namespace tandrel {

// A failure of the system credential store other than a missing entry: no Secret Service on
// the bus, a locked keyring, a call that did not finish in time.
class CredentialStoreError : public Error {
public:
    using Error::Error;
};

// Text secrets in the system credential store (the Secret Service), addressed by the
// attributes service = KEYRING_SERVICE and account = entry name, so `secret-tool` finds them.
// Every call runs on one thread of the store's own, one at a time, with a time limit:
// concurrent calls against a locked keyring were seen to hang. Usable from any thread.
//
// A locked keyring is asked to unlock itself, which may put up the desktop's password prompt.
namespace credential_store {

// What the store itself has to answer within; a store that stops answering is given up on.
inline constexpr std::chrono::milliseconds CALL_TIMEOUT{10000};
// While an unlock prompt is open the call waits on a person typing a password instead, so the
// limit is this one, counted from when the prompt opened; CALL_TIMEOUT applies again after it.
inline constexpr std::chrono::milliseconds UNLOCK_PROMPT_TIMEOUT{std::chrono::minutes(5)};
// A store that let a call run out CALL_TIMEOUT is not asked again for this long: every call
// meanwhile fails at once with the same error, instead of waiting out the limit once more.
inline constexpr std::chrono::milliseconds HUNG_STORE_PAUSE{std::chrono::seconds(30)};

// Loads the store's library and opens the Secret Service on a thread of its own, and returns at
// once, so that the first real call finds both ready. A start calls it first thing: the window
// is built meanwhile. Failures are left to the first real call, which reports them.
void prepare();

void set(const std::string& entry, const std::string& secret); // throws CredentialStoreError
std::optional<std::string> get(const std::string& entry);      // nothing when missing
// true when an entry was deleted, false when there was none; other failures throw.
bool remove(const std::string& entry);

} // namespace credential_store
} // namespace tandrel
