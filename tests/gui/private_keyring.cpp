// glib comes before anything that pulls in Qt (glib's 'signals' member).
#include <gio/gio.h>

#include "private_keyring.h"

#include <cstdlib>
#include <cstring>

namespace tandrel::test::private_keyring {
namespace {

constexpr const char* SERVICE = "org.freedesktop.secrets";
constexpr const char* SERVICE_PATH = "/org/freedesktop/secrets";
constexpr const char* LOGIN = "/org/freedesktop/secrets/collection/login";

// Takes ownership of the error and frees it, so the caller must not touch it afterwards.
std::string text_of(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// The caller owns the reply and must unref it. On null, the failure text is set and starts with
// the method's name. A reply of another type than reply_type counts as a failure too; a null
// reply_type accepts any.
GVariant* call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
               const GVariantType* reply_type, std::string* failure) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, SERVICE, SERVICE_PATH, interface, method,
                                                  args, reply_type, G_DBUS_CALL_FLAGS_NONE,
                                                  10000, nullptr, &error);
    if (!reply)
        *failure = std::string(method) + ": " + text_of(error);
    return reply;
}

// Returns a reference to the process's shared connection, which each caller gives back with
// g_object_unref.
GDBusConnection* session_bus(std::string* failure) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        *failure = "no session bus: " + text_of(error);
    return bus;
}

} // namespace

long long daemon_pid() {
    const char* pid = std::getenv("TANDREL_TEST_KEYRING_PID");
    return pid ? std::atoll(pid) : 0;
}

// Asks the bus itself rather than the Secret Service, so the question does not start a daemon when
// the name has no owner; that case is an error reply and gives 0.
long long serving_pid() {
    std::string error;
    GDBusConnection* bus = session_bus(&error);
    if (!bus)
        return 0;
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", SERVICE), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &raw);
    g_object_unref(bus);
    if (!reply) {
        // Called only to free the error; the text is dropped.
        text_of(raw);
        return 0;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

bool lock(std::string* error) {
    GDBusConnection* bus = session_bus(error);
    if (!bus)
        return false;
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", LOGIN);
    GVariant* reply = call(bus, "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"), error);
    g_object_unref(bus);
    if (!reply)
        return false;
    // The reply holds the objects locked at once, then a prompt's path. One keyring was asked for,
    // so one entry means it is locked, and an empty array means it is not.
    GVariant* locked = g_variant_get_child_value(reply, 0);
    const bool done = g_variant_n_children(locked) == 1;
    g_variant_unref(locked);
    g_variant_unref(reply);
    if (!done)
        *error = "the login keyring stayed unlocked";
    return done;
}

bool unlock(std::string* error) {
    const char* password = std::getenv("TANDREL_TEST_KEYRING_PASSWORD");
    if (!password) {
        *error = "TANDREL_TEST_KEYRING_PASSWORD is not set";
        return false;
    }
    GDBusConnection* bus = session_bus(error);
    if (!bus)
        return false;
    // A plain session: the password travels as it is, on the private bus of this test.
    GVariant* opened = call(bus, "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")),
                            G_VARIANT_TYPE("(vo)"), error);
    if (!opened) {
        g_object_unref(bus);
        return false;
    }
    const gchar* session = nullptr;
    // The &o format borrows the session path from the reply instead of copying it, so opened must
    // stay alive until the secret has been built from it.
    g_variant_get(opened, "(v&o)", nullptr, &session);
    // The Secret Service's secret structure: session, cipher parameters, value and content type. A
    // plain session has no parameters, hence the empty array. The value is sent without its
    // terminating NUL, so "abc" travels as 3 bytes.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
        "text/plain");
    // This is gnome-keyring's own interface, not part of the Secret Service standard, whose Unlock
    // may answer with a prompt that nobody could fill in here. The call uses up the floating
    // secret, so only the two replies need an unref.
    GVariant* reply = call(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                           "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", LOGIN, secret),
                           nullptr, error);
    g_variant_unref(opened);
    g_object_unref(bus);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

} // namespace tandrel::test::private_keyring
