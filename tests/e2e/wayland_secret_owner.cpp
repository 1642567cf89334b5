// A password manager's copy on a wlroots-style Wayland desktop, for the clipboard tests: takes
// the selection through data-control with a text (argv[1]) and the password-manager hint
// "secret", says "owner ready" on stdout, and serves both until another program copies. With
// "hang" as argv[2] it offers a plain text instead and never sends it: a hung program that
// still holds the clipboard.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client.h"

namespace {

wl_seat* seat = nullptr;
zwlr_data_control_manager_v1* manager = nullptr;
std::string text;
bool hang = false;
bool cancelled = false;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
        manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 2));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {&on_global, &on_global_remove};

void on_send(void*, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
    if (hang)
        return; // the reader waits on an open pipe
    const std::string bytes =
        std::strcmp(mime, "x-kde-passwordManagerHint") == 0 ? std::string("secret") : text;
    [[maybe_unused]] const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}
void on_cancelled(void*, zwlr_data_control_source_v1*) {
    cancelled = true;
}
const zwlr_data_control_source_v1_listener source_listener = {&on_send, &on_cancelled};

void ignore_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
void ignore_finished(void*, zwlr_data_control_device_v1*) {}
const zwlr_data_control_device_v1_listener device_listener = {&ignore_offer, &ignore_offer,
                                                              &ignore_finished, &ignore_offer};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3)
        return 2;
    text = argv[1];
    hang = argc == 3 && std::strcmp(argv[2], "hang") == 0;
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return 1;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, nullptr);
    wl_display_roundtrip(display);
    if (!seat || !manager)
        return 1;
    zwlr_data_control_device_v1* device =
        zwlr_data_control_manager_v1_get_data_device(manager, seat);
    zwlr_data_control_device_v1_add_listener(device, &device_listener, nullptr);
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(source, &source_listener, nullptr);
    zwlr_data_control_source_v1_offer(source, "text/plain;charset=utf-8");
    if (!hang)
        zwlr_data_control_source_v1_offer(source, "x-kde-passwordManagerHint");
    zwlr_data_control_device_v1_set_selection(device, source);
    wl_display_roundtrip(display);
    std::printf("owner ready\n");
    std::fflush(stdout);
    while (!cancelled && wl_display_dispatch(display) >= 0) {
    }
    wl_display_disconnect(display);
    return 0;
}
