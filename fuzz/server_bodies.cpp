// The service's request bodies as its POST endpoints read them, without a network: the JSON
// object check and the member readers (json_body), with each endpoint's member list, then the
// answer text that goes back, which must be writable whatever the body held. The first byte
// picks the endpoint, the rest is the body.
//
// The account routes' handlers are lambdas inside install_account_routes that call AccountService; the
// fuzz target http_requests drives them, and the relay routes, through the real HTTPS layer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/api_error.h"
#include "http/json_body.h"
#include "relay/relay_service.h"

using nlohmann::json;
using namespace tandrel::server;

namespace {

struct Endpoint {
    const char* path;
    std::initializer_list<const char*> members;
};

// The member lists of the POST endpoints, in the order their handlers read them.
const Endpoint ENDPOINTS[] = {
    {"/sign_up_request", {"first_name", "last_name", "email", "password"}},
    {"/sign_up_verify", {"email", "token"}},
    {"/sign_in", {"email", "password"}},
    {"/reset_request", {"email"}},
    {"/update_password", {"email", "token", "password"}},
    {"/register_device", {"email", "username", "password", "operating_system"}},
    {"/set_device_alias", {"email", "username", "password", "device_id", "alias"}},
    {"/get_devices", {"email", "username", "password"}},
    {"/remove_device", {"email", "username", "password", "device_id"}},
    {"/file_transfer/create",
     {"file_id", "sender_device_id", "receiver_device_id", "mqtt_username", "mqtt_password"}},
};

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const Endpoint& endpoint = ENDPOINTS[data[0] % std::size(ENDPOINTS)];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

    json answer;
    try {
        const json object = body_object(body);
        require(object.is_object());
        const std::vector<std::string> values = texts(object, endpoint.members);
        require(values.size() == endpoint.members.size());
        std::size_t i = 0;
        for (const char* name : endpoint.members)
            require(object.at(name).get<std::string>() == values[i++]);
        if (std::string(endpoint.path) == "/file_transfer/create")
            (void)RelayService::valid_file_id(values[0]);
        // A handler may echo what it read (a device list, an alias); invalid UTF-8 included.
        answer = {{"echo", object}, {"values", values}};
    } catch (const ApiError& e) {
        require(e.status() == 400);
        answer = {{"error", e.what()}};
    }
    const std::string text = json_text(answer);
    require(!text.empty() && json::accept(text));
    const std::string line = printable(body);
    require(line.size() <= 200);
    return 0;
}
