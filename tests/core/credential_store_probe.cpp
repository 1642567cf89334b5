// Runs one credential-store call in a process of its own, so that a test can give it another
// session bus (or none): libsecret keeps its connection once per process.
//   credential_store_probe [--stall-service] [--prepare] set|get|remove ENTRY
// set reads the secret from standard input. Prints "ok", "ok VALUE", "missing" or
// "error: MESSAGE"; the exit code is 0, 0, 1 or 2.
// --stall-service first takes the Secret Service's bus name on a private connection and never
// answers a call made to it: a keyring that hangs. Use it on a bus of its own (dbus-run-session).
// --prepare starts the store's early opening first, as the program's start does.
#include <gio/gio.h>

#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/credential_store.h"

namespace {

GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

bool stall_secret_service() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        std::cerr << "no session bus: " << error->message << "\n";
        return false;
    }
    // Kept open for the life of the process on purpose.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection) {
        std::cerr << "cannot connect: " << error->message << "\n";
        return false;
    }
    g_dbus_connection_add_filter(connection, drop_method_calls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        std::cerr << "RequestName failed: " << error->message << "\n";
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1) { // primary owner
        std::cerr << "the Secret Service name is taken\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && std::string_view(argv[1]) == "--stall-service") {
        if (!stall_secret_service())
            return 70;
        ++first;
    }
    namespace store = tandrel::credential_store;
    if (argc > first && std::string_view(argv[first]) == "--prepare") {
        store::prepare();
        ++first;
    }
    if (argc - first != 2) {
        std::cerr
            << "usage: credential_store_probe [--stall-service] [--prepare] set|get|remove ENTRY\n";
        return 64;
    }
    const std::string op = argv[first];
    const std::string entry = argv[first + 1];
    try {
        if (op == "set") {
            const std::string secret(std::istreambuf_iterator<char>(std::cin), {});
            store::set(entry, secret);
            std::cout << "ok" << std::endl;
        } else if (op == "get") {
            const auto value = store::get(entry);
            if (!value) {
                std::cout << "missing" << std::endl;
                return 1;
            }
            std::cout << "ok " << *value << std::endl;
        } else if (op == "remove") {
            if (!store::remove(entry)) {
                std::cout << "missing" << std::endl;
                return 1;
            }
            std::cout << "ok" << std::endl;
        } else {
            std::cerr << "unknown operation " << op << "\n";
            return 64;
        }
    } catch (const tandrel::CredentialStoreError& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
