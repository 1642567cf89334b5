// libsecret and glib come before any Qt header: glib's structs have a member named 'signals',
// which Qt's keyword macro would otherwise rewrite. The own header pulls in Qt, so it follows.
#include <libsecret/secret.h>

#include "core/credential_store.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/settings.h"

namespace tandrel::credential_store {
namespace {

// Entries are matched on service and account only (not on the schema name), so entries that
// other tools store under the same two attributes are the same entries.
const SecretSchema SCHEMA = {
    "org.tandrel.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

const std::string LOCKED_TEXT =
    "The system keyring is locked. Unlock it (for example by signing in to the desktop again) "
    "and try once more.";

template <typename T> struct GObjectUnref {
    void operator()(T* p) const {
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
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

[[noreturn]] void fail(const std::string& what) { throw CredentialStoreError(what); }

[[noreturn]] void fail_with(const std::string& what, const GError* error) {
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        fail("The system credential store did not answer in time.");
    if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
        fail(LOCKED_TEXT);
    fail(what + ": " + describe(error));
}

Attributes attributes_for(const std::string& entry) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(KEYRING_SERVICE.toUtf8().constData()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(entry.c_str()));
    return Attributes(table);
}

// The Secret Service proxy, which libsecret keeps once per process. The session bus is fetched
// first so that a missing bus is reported plainly, and so that losing the bus later does not end
// the whole program (glib's shared bus connection exits the process when it closes).
GPtr<SecretService> open_service(GCancellable* cancellable) {
    GError* raw = nullptr;
    GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw));
    ErrorPtr bus_error(raw);
    if (!bus)
        fail_with("The system credential store is not available (no D-Bus session)",
                  bus_error.get());
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    raw = nullptr;
    GPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
    ErrorPtr error(raw);
    if (!service)
        fail_with("The system credential store is not available", error.get());
    return service;
}

// Items of the entry; locked ones are asked to unlock (the keyring may prompt the user) and
// stay in the list, locked, when that does not happen.
ItemList search(SecretService* service, const std::string& entry, bool load_secrets,
                GCancellable* cancellable, const std::string& what) {
    Attributes attrs = attributes_for(entry);
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets)
        flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    ItemList items(secret_service_search_sync(service, &SCHEMA, attrs.get(),
                                              static_cast<SecretSearchFlags>(flags), cancellable,
                                              &raw));
    ErrorPtr error(raw);
    if (error)
        fail_with(what, error.get());
    return items;
}

void do_set(const std::string& entry, const std::string& secret, GCancellable* cancellable) {
    const std::string what = "Could not save \"" + entry + "\" in the system credential store";
    GPtr<SecretService> service = open_service(cancellable);
    Attributes attrs = attributes_for(entry);
    const std::string label = KEYRING_SERVICE.toStdString() + ": " + entry;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain");
    GError* raw = nullptr;
    // Replaces an existing item with the same attributes.
    const gboolean ok =
        secret_service_store_sync(service.get(), &SCHEMA, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, cancellable, &raw);
    secret_value_unref(value);
    ErrorPtr error(raw);
    if (!ok)
        fail_with(what, error.get());
}

std::optional<std::string> do_get(const std::string& entry, GCancellable* cancellable) {
    const std::string what = "Could not read \"" + entry + "\" from the system credential store";
    GPtr<SecretService> service = open_service(cancellable);
    ItemList items = search(service.get(), entry, true, cancellable, what);
    if (!items)
        return std::nullopt;
    // The first unlocked item with a secret wins, as a plain lookup would choose.
    bool locked = false;
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value)
            continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string text(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return text;
    }
    // An entry that exists but cannot be read is not a missing entry: the caller would take the
    // device for signed out.
    if (locked)
        fail(LOCKED_TEXT);
    fail(what + ": the keyring gave no secret for it.");
}

bool do_remove(const std::string& entry, GCancellable* cancellable) {
    const std::string what =
        "Could not delete \"" + entry + "\" from the system credential store";
    GPtr<SecretService> service = open_service(cancellable);
    ItemList items = search(service.get(), entry, false, cancellable, what);
    bool removed = false;
    for (GList* l = items.get(); l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item))
            fail(LOCKED_TEXT);
        GError* raw = nullptr;
        const gboolean ok = secret_item_delete_sync(item, cancellable, &raw);
        ErrorPtr error(raw);
        if (!ok)
            fail_with(what, error.get());
        removed = true;
    }
    return removed;
}

using Cancellable = std::shared_ptr<GCancellable>;

Cancellable new_cancellable() {
    return Cancellable(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); });
}

// The one thread that talks to the keyring. Its state lives on the heap and is never freed,
// and the thread is detached: at exit nothing waits for it, so a keyring call that hangs cannot
// hold the program open, and the thread never touches a destroyed object.
class Worker {
public:
    static Worker& instance() {
        static Worker* worker = new Worker;
        return *worker;
    }

    template <typename R> R call(std::function<R(GCancellable*)> job) {
        Cancellable cancellable = new_cancellable();
        auto task = std::make_shared<std::packaged_task<R()>>(
            [job = std::move(job), cancellable]() { return job(cancellable.get()); });
        std::future<R> result = task->get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back([task, cancellable]() {
                // A call given up by its caller is not started late; its future has no reader.
                if (g_cancellable_is_cancelled(cancellable.get()))
                    return;
                (*task)();
            });
        }
        wake_.notify_one();
        if (result.wait_for(CALL_TIMEOUT) != std::future_status::ready) {
            // Cancelling makes a waiting libsecret call return, so the worker is free again.
            g_cancellable_cancel(cancellable.get());
            throw CredentialStoreError(
                "The system credential store did not answer within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(CALL_TIMEOUT)
                                   .count()) +
                " seconds.");
        }
        return result.get();
    }

private:
    Worker() { std::thread([this] { run(); }).detach(); }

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
};

} // namespace

void set(const std::string& entry, const std::string& secret) {
    Worker::instance().call<bool>([entry, secret](GCancellable* c) {
        do_set(entry, secret, c);
        return true;
    });
}

std::optional<std::string> get(const std::string& entry) {
    return Worker::instance().call<std::optional<std::string>>(
        [entry](GCancellable* c) { return do_get(entry, c); });
}

bool remove(const std::string& entry) {
    return Worker::instance().call<bool>([entry](GCancellable* c) { return do_remove(entry, c); });
}

} // namespace tandrel::credential_store
