// libsecret and glib come before any Qt header (glib's 'signals' member). The D-Bus path
// functions of libsecret are the way to work with a keyring by its path.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "locked_keyring.h"

namespace tandrel::test {
namespace {

// gnome-keyring's own interface for making and unlocking a keyring with a password given in
// the call, without a prompt.
constexpr const char* KEYRING_INTERFACE = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
// Creation and the later unlock must use the same password: the constructor sends it through
// master_secret, and the destructor sends it again to open the keyring it made.
constexpr const char* MASTER_PASSWORD = "locked-keyring-test";

// Takes over the error: the message is copied first, then the error is freed, so a caller must not
// use the pointer afterwards. A null error, or one without a message, gives "unknown error".
std::string text_of(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// The caller owns the returned reference and drops it with g_object_unref. The flag has the
// session opened here, because master_secret needs one to encode for.
SecretService* service(std::string* failure) {
    GError* error = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!s)
        *failure = "no Secret Service: " + text_of(error);
    return s;
}

// The master password as the Secret Service wants a secret: encrypted for (here: passed
// through) the service's session.
GVariant* master_secret(SecretService* s) {
    SecretValue* value = secret_value_new(MASTER_PASSWORD, -1, "text/plain");
    GVariant* encoded = secret_service_encode_dbus_secret(s, value);
    secret_value_unref(value);
    return encoded;
}

// Uses the connection the proxy already has, since the session that master_secret encodes for was
// opened on it. On failure it returns null and leaves "<method>: <reason>" in *failure. A reply
// belongs to the caller. A null reply_type accepts a reply of any shape.
GVariant* call_keyring(SecretService* s, const char* method, GVariant* args,
                       const GVariantType* reply_type, std::string* failure) {
    GError* error = nullptr;
    // The timeout is in milliseconds, so a daemon that does not answer ends the call with an error
    // after ten seconds instead of hanging the test.
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(s)), "org.freedesktop.secrets",
        "/org/freedesktop/secrets", KEYRING_INTERFACE, method, args, reply_type,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply)
        *failure = std::string(method) + ": " + text_of(error);
    return reply;
}

} // namespace

// Creates the keyring, stores the entry, locks the keyring and checks the lock, in that order.
// Each failure leaves its reason in error_ and returns early or ends the work, so ok() is true
// only when every step went through. path_ is set as soon as the keyring exists, so that the
// destructor deletes it even when a later step failed.
LockedKeyring::LockedKeyring(const std::string& entry, const std::string& value) {
    SecretService* s = service(&error_);
    if (!s)
        return;

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Tandrel test, locked"));
    // In the format string, a{sv} takes the address of the builder and finishes it, while the @
    // takes the variant that master_secret has already built.
    GVariant* reply = call_keyring(s, "CreateWithMasterPassword",
                                   g_variant_new("(a{sv}@(oayays))", &properties, master_secret(s)),
                                   G_VARIANT_TYPE("(o)"), &error_);
    if (!reply) {
        g_object_unref(s);
        return;
    }
    const gchar* path = nullptr;
    // The & borrows the string from the reply instead of copying it, so path_ must take its copy
    // before the reply is released.
    g_variant_get(reply, "(&o)", &path);
    path_ = path;
    g_variant_unref(reply);

    GError* error = nullptr;
    SecretCollection* collection = secret_collection_new_for_dbus_path_sync(
        s, path_.c_str(), SECRET_COLLECTION_NONE, nullptr, &error);
    if (!collection) {
        error_ = "opening the keyring: " + text_of(error);
        g_object_unref(s);
        return;
    }
    // The table has no free functions: it only holds pointers to literals and into entry, and
    // entry outlives the table, which is released right after the item is created.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("Tandrel"));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(entry.c_str()));
    SecretValue* secret = secret_value_new(value.c_str(), -1, "text/plain");
    // The entry has to be stored before the Lock call below, while the new keyring still accepts
    // items without an unlock.
    SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "Tandrel test",
                                               secret, SECRET_ITEM_CREATE_NONE, nullptr, &error);
    secret_value_unref(secret);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    if (!item) {
        error_ = "storing the entry: " + text_of(error);
        g_object_unref(s);
        return;
    }
    g_object_unref(item);

    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", path_.c_str());
    // Lock belongs to the standard service interface, whereas call_keyring is tied to the
    // gnome-keyring one, so the call is written out here.
    reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(G_DBUS_PROXY(s)),
                                        "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.freedesktop.Secret.Service", "Lock",
                                        g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"),
                                        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        error_ = "locking the keyring: " + text_of(error);
    } else {
        // The reply holds the paths that were locked, then the path of a prompt. One path was
        // sent, so the list must have one element. An empty list is a valid reply too, which is
        // why a reply alone does not count as success.
        GVariant* locked = g_variant_get_child_value(reply, 0);
        if (g_variant_n_children(locked) != 1)
            error_ = "locking the keyring: the keyring stayed unlocked";
        g_variant_unref(locked);
        g_variant_unref(reply);
    }
    g_object_unref(s);
}

LockedKeyring::~LockedKeyring() {
    if (path_.empty())
        return;
    std::string failure;
    SecretService* s = service(&failure);
    if (!s)
        return;
    // Unlocked with its password first: the keyring would otherwise ask a prompter to delete it.
    GVariant* reply = call_keyring(
        s, "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", path_.c_str(), master_secret(s)), nullptr, &failure);
    // The deletion is tried whatever the unlock gave, and only a failed deletion is printed.
    if (reply)
        g_variant_unref(reply);
    GError* error = nullptr;
    // Delete is a method of the collection itself, so the call goes to the keyring's own path and
    // not to the service's.
    reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(G_DBUS_PROXY(s)),
                                        "org.freedesktop.secrets", path_.c_str(),
                                        "org.freedesktop.Secret.Collection", "Delete", nullptr,
                                        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000,
                                        nullptr, &error);
    if (reply)
        g_variant_unref(reply);
    else
        g_printerr("could not delete the test keyring %s: %s\n", path_.c_str(),
                   text_of(error).c_str());
    g_object_unref(s);
}

} // namespace tandrel::test
