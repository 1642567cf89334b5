// The service's answers as the client reads them: the body parser every call goes through, the
// error-answer summary, and each answer's member readers (device and member lists, the relay
// token, the credential bundle of a sign-in, the remote configuration's broker and relay
// addresses). A reader either gives a value or throws tandrel::Error (ApiError for the REST
// calls), which the window turns into a box; any other exception would end the program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/config_manager.h"
#include "net/api_answer.h"
#include "net/mqtt_client.h"
#include "net/service_http.h"
#include "transfer/file_transfer.h"

using namespace tandrel;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

template <typename Read>
void guarded(const Read& read) {
    try {
        read();
    } catch (const Error&) {
    }
}

void error_answer(const std::string& body) {
    service_http::Request request;
    request.path = "/sign_in";
    request.secrets = {"s3cret"};
    for (int status : {400, 503}) {
        try {
            service_http::require_success(request, {status, "Bad", body});
            std::abort();
        } catch (const ApiError& e) {
            const std::string what = e.what();
            require(e.kind() == ApiError::Kind::HttpStatus && e.status() == status);
            // One line for a box or a log, and never the request's secret.
            require(what.find('\n') == std::string::npos && what.find('\r') == std::string::npos);
            require(what.find("s3cret") == std::string::npos);
        }
    }
}

void answer_readers(const Json& answer) {
    guarded([&] {
        const QList<Json> devices = api_answer::object_list(answer, "/get_devices", "devices", false);
        for (const Json& device : devices)
            require(device.is_object());
    });
    guarded([&] {
        const QList<Json> members = api_answer::object_list(answer, "/wormhole/members", "members", true);
        for (const Json& member : members)
            require(member.is_object());
    });
    guarded([&] { (void)api_answer::required_text(answer, "/file_transfer/create", "token"); });
    guarded([&] { (void)api_answer::optional_text(answer, "/register_device", "device_id"); });
    guarded([&] { (void)api_answer::optional_text(answer, "/important_news", "message"); });
    guarded([&] {
        const CredentialBundle bundle = read_credential_bundle(api_answer::require_object(answer, "/sign_in"));
        (void)bundle;
    });
}

void remote_configuration(const Json& config) {
    if (!config.is_object())
        return; // fetch_remote_config refuses it before anyone reads a member
    guarded([&] {
        const BrokerAddress broker = MQTTClient::broker_from_config(config);
        require(broker.port >= 1 && broker.port <= 65535);
    });
    guarded([&] { (void)relay_url(config, "/upload/", "00000000-0000-4000-8000-000000000000"); });
    guarded([&] { (void)relay_url(config, "/download/", "00000000-0000-4000-8000-000000000000"); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    error_answer(body);

    service_http::Request request;
    request.path = "/get_devices";
    Json answer;
    try {
        answer = service_http::parse_body(request, {200, "OK", body});
    } catch (const ApiError& e) {
        require(e.kind() == ApiError::Kind::BadAnswer);
        return 0;
    }
    answer_readers(answer);
    remote_configuration(answer);
    return 0;
}
