// libsecret and glib come before any Qt header: glib's structs have a member named 'signals',
// which Qt's keyword macro would otherwise rewrite. The own header pulls in Qt, so it follows.
// The D-Bus path functions (secret-paths.h) are the only way to open the one prompt we asked
// for; libsecret marks them as open to change, though they have not changed since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "core/credential_store.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/run_time_library.h"
#include "core/settings.h"

namespace tandrel::credential_store {
namespace {

// libsecret, and the GIO and GObject it brings (with libgcrypt, libmount, libffi...), are opened
// at the first use of the store rather than linked: loading them made up a good part of every
// start, and the start's first use now runs on a thread of its own while the window is being
// built (prepare()). glib itself is linked, as Qt already loads it. Each function keeps its
// libsecret or GIO name and type, so the code below reads as plain libsecret code.
#define TANDREL_SECRET_FUNCTIONS(X)                                                                \
    X(g_object_unref)                                                                              \
    X(g_bus_get_sync)                                                                              \
    X(g_cancellable_cancel)                                                                        \
    X(g_cancellable_is_cancelled)                                                                  \
    X(g_cancellable_new)                                                                           \
    X(g_dbus_connection_set_exit_on_close)                                                         \
    X(g_dbus_proxy_call_sync)                                                                      \
    X(g_dbus_proxy_get_object_path)                                                                \
    X(g_io_error_quark)                                                                            \
    X(secret_error_get_quark)                                                                      \
    X(secret_item_delete_sync)                                                                     \
    X(secret_item_get_locked)                                                                      \
    X(secret_item_get_secret)                                                                      \
    X(secret_service_get_sync)                                                                     \
    X(secret_service_prompt_at_dbus_path_sync)                                                     \
    X(secret_service_read_alias_dbus_path_sync)                                                    \
    X(secret_service_search_sync)                                                                  \
    X(secret_service_store_sync)                                                                   \
    X(secret_value_get)                                                                            \
    X(secret_value_new)                                                                            \
    X(secret_value_unref)

struct SecretLibrary {
    TANDREL_SECRET_FUNCTIONS(TANDREL_RUN_TIME_MEMBER)
    // Empty when every function was found.
    std::string problem;
};

SecretLibrary open_library() {
    SecretLibrary table;
    RunTimeLibrary library("libsecret-1.so.0");
    TANDREL_SECRET_FUNCTIONS(TANDREL_RUN_TIME_RESOLVE)
    table.problem = library.problem();
    return table;
}

// Opened once per process, by whichever thread comes first; the others wait for it.
const SecretLibrary& lib() {
    static const SecretLibrary library = open_library();
    return library;
}

// Throws the store's own error where libsecret is missing, before anything uses it.
void require_library() {
    if (!lib().problem.empty())
        throw CredentialStoreError(
            "The system credential store is not available: " + lib().problem + ".");
}

// Secret Service objects are GDBusProxy objects; GIO's checked cast would need GIO's type
// function at every use.
template <typename T> GDBusProxy* as_proxy(T* object) {
    return reinterpret_cast<GDBusProxy*>(object);
}

// Entries are matched on service and account only (not on the schema name), so entries that
// other tools store under the same two attributes are the same entries.
const SecretSchema SCHEMA = {"org.tandrel.Credential",
                             SECRET_SCHEMA_DONT_MATCH_NAME,
                             {
                                 {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                             },
                             0,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};

const std::string LOCKED_TEXT =
    "The system keyring is locked. Unlock it (for example by signing in to the desktop again) "
    "and try once more.";

template <typename T> struct GObjectUnref {
    void operator()(T* p) const {
        if (p)
            lib().g_object_unref(p);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, lib().g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct AttributesFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesFree>;

// The messages come from D-Bus and the keyring daemon; none of them carries a secret value.
std::string describe(const GError* error) {
    return error && error->message ? std::string(error->message) : std::string("unknown error");
}

[[noreturn]] void fail(const std::string& what) {
    throw CredentialStoreError(what);
}

[[noreturn]] void fail_with(const std::string& what, const GError* error) {
    if (error && g_error_matches(error, lib().g_io_error_quark(), G_IO_ERROR_CANCELLED))
        fail("The system credential store did not answer in time.");
    if (error && g_error_matches(error, lib().secret_error_get_quark(), SECRET_ERROR_IS_LOCKED))
        fail(LOCKED_TEXT);
    fail(what + ": " + describe(error));
}

Attributes attributes_for(const std::string& entry) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(KEYRING_SERVICE.toUtf8().constData()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(entry.c_str()));
    return Attributes(table);
}

using Clock = std::chrono::steady_clock;

// When the caller of a call gives up on it. The call moves it while an unlock prompt is open, and
// the caller, waiting on it, follows every move.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) { set(limit); }

    void set(std::chrono::milliseconds limit) {
        {
            std::lock_guard lock(mutex_);
            at_ = Clock::now() + limit;
            limit_ = limit;
        }
        changed_.notify_all();
    }
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
    }
    // True when the call finished in time; false when the deadline in force passed first, with
    // that deadline's limit in `missed`.
    bool wait(std::chrono::milliseconds& missed) {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (Clock::now() >= at_) {
                missed = limit_;
                return false;
            }
            changed_.wait_until(lock, at_);
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point at_;
    std::chrono::milliseconds limit_{};
    bool done_ = false;
};

// What a job gets to work with: the cancellable its libsecret calls take (cancelled once the
// caller has given up), and its deadline.
struct Call {
    GCancellable* cancellable;
    Deadline& deadline;
};

// For as long as it lives the call runs on the prompt's limit; afterwards the ordinary limit
// starts afresh.
class PromptTime {
public:
    explicit PromptTime(Deadline& deadline) : deadline_(deadline) {
        deadline_.set(UNLOCK_PROMPT_TIMEOUT);
    }
    ~PromptTime() { deadline_.set(CALL_TIMEOUT); }
    PromptTime(const PromptTime&) = delete;
    PromptTime& operator=(const PromptTime&) = delete;

private:
    Deadline& deadline_;
};

std::string seconds_text(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string timeout_text(std::chrono::milliseconds missed) {
    if (missed == UNLOCK_PROMPT_TIMEOUT)
        return "The system keyring was not unlocked within " + seconds_text(missed) + " seconds.";
    return "The system credential store did not answer within " + seconds_text(missed) +
           " seconds.";
}

// The Secret Service proxy, which libsecret keeps once per process. The session bus is fetched
// first so that a missing bus is reported plainly, and so that losing the bus later does not end
// the whole program (glib's shared bus connection exits the process when it closes).
GPtr<SecretService> open_service(GCancellable* cancellable) {
    GError* raw = nullptr;
    GPtr<GDBusConnection> bus(lib().g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw));
    ErrorPtr bus_error(raw);
    if (!bus)
        fail_with("The system credential store is not available (no D-Bus session)",
                  bus_error.get());
    lib().g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    // No transfer session yet: its key exchange is only needed to move a secret, and libsecret
    // opens it by itself before the first one moves (a store, or a read that finds an entry).
    // A start without an account reads nothing and so skips the exchange.
    raw = nullptr;
    GPtr<SecretService> service(
        lib().secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &raw));
    ErrorPtr error(raw);
    if (!service)
        fail_with("The system credential store is not available", error.get());
    return service;
}

// Calls a Secret Service method whose answer ends in a prompt path ("/" for none) and, when the
// keyring wants to ask the person, waits for the prompt. The request is an ordinary call under
// the ordinary limit; the prompt waits for a person, under the prompt's limit. What the keyring
// did is not taken from here (a dismissed prompt is no failure of the store): the caller looks
// again.
void call_with_prompt(SecretService* service, const char* method, GVariant* args,
                      const Call& call) {
    GError* raw = nullptr;
    GVariant* reply = lib().g_dbus_proxy_call_sync(
        as_proxy(service), method, args, G_DBUS_CALL_FLAGS_NONE, -1, call.cancellable, &raw);
    ErrorPtr error(raw);
    if (!reply) {
        if (g_error_matches(error.get(), lib().g_io_error_quark(), G_IO_ERROR_CANCELLED))
            fail_with("", error.get());
        qCDebug(lcCore, "the keyring refused %s: %s", method, describe(error.get()).c_str());
        return;
    }
    const gchar* prompt_path = nullptr;
    g_variant_get_child(reply, 1, "&o", &prompt_path);
    const std::string prompt = prompt_path ? prompt_path : "/";
    g_variant_unref(reply);
    if (prompt == "/")
        return; // done without asking anyone

    qCDebug(lcCore, "%s: waiting for the keyring's prompt", method);
    PromptTime longer(call.deadline);
    raw = nullptr;
    GVariant* result = lib().secret_service_prompt_at_dbus_path_sync(
        service, prompt.c_str(), call.cancellable, nullptr, &raw);
    ErrorPtr prompt_error(raw);
    if (result)
        g_variant_unref(result);
    if (prompt_error &&
        g_error_matches(prompt_error.get(), lib().g_io_error_quark(), G_IO_ERROR_CANCELLED))
        fail_with("", prompt_error.get());
    if (prompt_error)
        qCDebug(lcCore, "%s: the prompt failed: %s", method, describe(prompt_error.get()).c_str());
}

// Asks the keyring to unlock the objects at these D-Bus paths.
void unlock(SecretService* service, const std::vector<std::string>& paths, const Call& call) {
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    for (const std::string& path : paths)
        g_variant_builder_add(&objects, "o", path.c_str());
    call_with_prompt(service, "Unlock", g_variant_new("(ao)", &objects), call);
}

ItemList search_once(SecretService* service, const std::string& entry, bool load_secrets,
                     GCancellable* cancellable, const std::string& what) {
    Attributes attrs = attributes_for(entry);
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets)
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    ItemList items(lib().secret_service_search_sync(
        service, &SCHEMA, attrs.get(), static_cast<SecretSearchFlags>(flags), cancellable, &raw));
    ErrorPtr error(raw);
    if (error)
        fail_with(what, error.get());
    return items;
}

// Items of the entry. Locked ones are asked to unlock (the keyring may prompt the user) and
// stay in the list, locked, when that does not happen.
ItemList search(SecretService* service, const std::string& entry, bool load_secrets,
                const Call& call, const std::string& what) {
    ItemList items = search_once(service, entry, load_secrets, call.cancellable, what);
    std::vector<std::string> locked;
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (lib().secret_item_get_locked(item))
            locked.emplace_back(lib().g_dbus_proxy_get_object_path(as_proxy(item)));
    }
    if (locked.empty())
        return items;
    unlock(service, locked, call);
    return search_once(service, entry, load_secrets, call.cancellable, what);
}

// The D-Bus path of the collection new entries go to; empty when there is none.
std::string default_collection(SecretService* service, const Call& call, const std::string& what) {
    GError* raw = nullptr;
    gchar* path =
        lib().secret_service_read_alias_dbus_path_sync(service, "default", call.cancellable, &raw);
    ErrorPtr error(raw);
    if (error)
        fail_with(what, error.get());
    if (!path)
        return {};
    std::string collection = path;
    g_free(path);
    return collection;
}

// A keyring with no collection yet makes one for new entries, which asks the person for its
// password. Made here, so that the prompt gets the prompt's limit; libsecret would otherwise
// make it inside the save, under the ordinary limit.
void create_default_collection(SecretService* service, const Call& call) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Default keyring"));
    call_with_prompt(service, "CreateCollection", g_variant_new("(a{sv}s)", &properties, "default"),
                     call);
}

// Replaces an existing item with the same attributes. An error, or nothing.
ErrorPtr store_once(SecretService* service, const std::string& entry, const std::string& secret,
                    GCancellable* cancellable) {
    Attributes attrs = attributes_for(entry);
    const std::string label = KEYRING_SERVICE.toStdString() + ": " + entry;
    SecretValue* value =
        lib().secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* raw = nullptr;
    const gboolean ok =
        lib().secret_service_store_sync(service, &SCHEMA, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                        label.c_str(), value, cancellable, &raw);
    lib().secret_value_unref(value);
    ErrorPtr error(raw);
    if (ok)
        return nullptr;
    if (!error) // not expected of libsecret, but a failure all the same
        error.reset(g_error_new_literal(lib().secret_error_get_quark(), SECRET_ERROR_PROTOCOL,
                                        "unknown error"));
    return error;
}

void do_set(const std::string& entry, const std::string& secret, const Call& call) {
    const std::string what = "Could not save \"" + entry + "\" in the system credential store";
    GPtr<SecretService> service = open_service(call.cancellable);
    std::string collection = default_collection(service.get(), call, what);
    if (collection.empty()) {
        create_default_collection(service.get(), call);
        collection = default_collection(service.get(), call, what);
        if (collection.empty())
            fail(what + ": there is no keyring to keep it in (none was made).");
    }
    ErrorPtr error = store_once(service.get(), entry, secret, call.cancellable);
    // A locked keyring takes no new item; it is asked to unlock once, and then tried again.
    if (error &&
        g_error_matches(error.get(), lib().secret_error_get_quark(), SECRET_ERROR_IS_LOCKED)) {
        unlock(service.get(), {collection}, call);
        error = store_once(service.get(), entry, secret, call.cancellable);
    }
    if (error)
        fail_with(what, error.get());
}

std::optional<std::string> do_get(const std::string& entry, const Call& call) {
    const std::string what = "Could not read \"" + entry + "\" from the system credential store";
    GPtr<SecretService> service = open_service(call.cancellable);
    ItemList items = search(service.get(), entry, true, call, what);
    if (!items)
        return std::nullopt;
    // The first unlocked item with a secret wins, as a plain lookup would choose.
    bool locked = false;
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (lib().secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = lib().secret_item_get_secret(item);
        if (!value)
            continue;
        gsize length = 0;
        const gchar* bytes = lib().secret_value_get(value, &length);
        std::string text(bytes ? bytes : "", bytes ? length : 0);
        lib().secret_value_unref(value);
        return text;
    }
    // An entry that exists but cannot be read is not a missing entry: the caller would take the
    // device for signed out.
    if (locked)
        fail(LOCKED_TEXT);
    fail(what + ": the keyring gave no secret for it.");
}

bool do_remove(const std::string& entry, const Call& call) {
    const std::string what = "Could not delete \"" + entry + "\" from the system credential store";
    GPtr<SecretService> service = open_service(call.cancellable);
    ItemList items = search(service.get(), entry, false, call, what);
    bool removed = false;
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (lib().secret_item_get_locked(item))
            fail(LOCKED_TEXT);
        GError* raw = nullptr;
        const gboolean ok = lib().secret_item_delete_sync(item, call.cancellable, &raw);
        ErrorPtr error(raw);
        if (!ok)
            fail_with(what, error.get());
        removed = true;
    }
    return removed;
}

using Cancellable = std::shared_ptr<GCancellable>;

Cancellable new_cancellable() {
    return Cancellable(lib().g_cancellable_new(), [](GCancellable* c) { lib().g_object_unref(c); });
}

// Until when the store counts as hung, in steady-clock ticks; 0 while it answers.
std::atomic<Clock::rep> hung_until{0};

void note_hung_store() {
    hung_until = (Clock::now() + HUNG_STORE_PAUSE).time_since_epoch().count();
}

// A stopped keyring daemon holds each call for the whole limit, and a window reads several
// entries per tick: the first call that ran out the limit answers for the others for a while.
void refuse_while_hung() {
    const Clock::rep until = hung_until.load();
    if (until != 0 && Clock::now().time_since_epoch().count() < until)
        throw CredentialStoreError(timeout_text(CALL_TIMEOUT));
}

// The one thread that talks to the keyring. Its state lives on the heap and is never freed,
// and the thread is detached: at exit nothing waits for it, so a keyring call that hangs cannot
// hold the program open, and the thread never touches a destroyed object.
//
// A read of an entry asked for while another read of it waits in the queue, not yet started,
// takes that read's answer: the keyring gives it after both asked, and a write in between
// (any write) ends the sharing, so nobody gets a value older than their own request. Without
// this a batch of transfers, each reading the login at once, queues one read per file, and the
// last ones wait out the time limit behind the others.
class Worker {
public:
    static Worker& instance() {
        static Worker* worker = new Worker;
        return *worker;
    }

    // `what` names the call in a log line: the operation and the entry, never a value.
    template <typename R> R call(const std::string& what, std::function<R(const Call&)> job) {
        Queued<R> queued;
        {
            std::lock_guard lock(mutex_);
            queued_reads_.clear();
            queued = enqueue(std::move(job), {});
        }
        return await(what, queued);
    }

    // Like call(), but no write: reads queued before it stay shared.
    void run_early(const std::string& what, std::function<bool(const Call&)> job) {
        Queued<bool> queued;
        {
            std::lock_guard lock(mutex_);
            queued = enqueue(std::move(job), {});
        }
        await(what, queued);
    }

    std::optional<std::string> read(const std::string& what, const std::string& entry,
                                    std::function<std::optional<std::string>(const Call&)> job) {
        Queued<std::optional<std::string>> queued;
        {
            std::lock_guard lock(mutex_);
            auto it = queued_reads_.find(entry);
            // One given up by its callers is not shared: it will not run.
            if (it != queued_reads_.end() &&
                !lib().g_cancellable_is_cancelled(it->second.cancellable.get())) {
                queued = it->second;
            } else {
                if (it != queued_reads_.end())
                    queued_reads_.erase(it);
                queued = enqueue(std::move(job), [this, entry](const Deadline* started) {
                    std::lock_guard started_lock(mutex_);
                    auto found = queued_reads_.find(entry);
                    if (found != queued_reads_.end() && found->second.deadline.get() == started)
                        queued_reads_.erase(found);
                });
                queued_reads_.emplace(entry, queued);
            }
        }
        return await(what, queued);
    }

private:
    template <typename R> struct Queued {
        Cancellable cancellable;
        std::shared_ptr<Deadline> deadline;
        std::shared_future<R> result;
    };

    Worker() {
        std::thread([this] { run(); }).detach();
    }

    // Called with mutex_ held. `starting` runs on the worker just before the job.
    template <typename R>
    Queued<R> enqueue(std::function<R(const Call&)> job,
                      std::function<void(const Deadline*)> starting) {
        Queued<R> queued{new_cancellable(), std::make_shared<Deadline>(CALL_TIMEOUT), {}};
        // Shared with the job, which may still be running after its callers have given up.
        auto task = std::make_shared<std::packaged_task<R()>>(
            [job = std::move(job), cancellable = queued.cancellable, deadline = queued.deadline]() {
                return job(Call{cancellable.get(), *deadline});
            });
        queued.result = task->get_future().share();
        queue_.emplace_back([task, cancellable = queued.cancellable, deadline = queued.deadline,
                             starting = std::move(starting)]() {
            if (starting)
                starting(deadline.get());
            // A call given up by its caller is not started late; its future has no reader.
            if (!lib().g_cancellable_is_cancelled(cancellable.get()))
                (*task)();
            deadline->finish();
        });
        wake_.notify_one();
        return queued;
    }

    template <typename R> R await(const std::string& what, const Queued<R>& queued) {
        std::chrono::milliseconds missed{};
        // A sharer can find the call finished but cancelled: a caller before it gave up, and
        // then the call did not run.
        const bool in_time = queued.deadline->wait(missed);
        if (!in_time || lib().g_cancellable_is_cancelled(queued.cancellable.get())) {
            if (in_time)
                missed = CALL_TIMEOUT;
            if (missed == CALL_TIMEOUT)
                note_hung_store();
            // Cancelling makes a waiting libsecret call return (and takes an open prompt down),
            // so the worker is free again.
            lib().g_cancellable_cancel(queued.cancellable.get());
            qCWarning(lcCore, "credential store: %s given up: %s", what.c_str(),
                      timeout_text(missed).c_str());
            throw CredentialStoreError(timeout_text(missed));
        }
        return queued.result.get();
    }

    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            next();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::map<std::string, Queued<std::optional<std::string>>> queued_reads_;
};

} // namespace

void prepare() {
    std::thread([] {
        try {
            require_library();
            Worker::instance().run_early("opening the store", [](const Call& call) {
                open_service(call.cancellable);
                return true;
            });
        } catch (const CredentialStoreError&) {
            // The first real call meets the same problem and reports it to its caller.
        }
    }).detach();
}

void set(const std::string& entry, const std::string& secret) {
    require_library();
    refuse_while_hung();
    Worker::instance().call<bool>("saving " + entry, [entry, secret](const Call& call) {
        do_set(entry, secret, call);
        return true;
    });
}

std::optional<std::string> get(const std::string& entry) {
    require_library();
    refuse_while_hung();
    return Worker::instance().read("reading " + entry, entry,
                                   [entry](const Call& call) { return do_get(entry, call); });
}

bool remove(const std::string& entry) {
    require_library();
    refuse_while_hung();
    return Worker::instance().call<bool>(
        "deleting " + entry, [entry](const Call& call) { return do_remove(entry, call); });
}

} // namespace tandrel::credential_store
