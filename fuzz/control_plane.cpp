// The strict reader of client texts and their classification.
#include "control_plane/messages.hpp"

#include <cstdint>
#include <cstdlib>

using namespace quibel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text{reinterpret_cast<const char*>(data), size};
    auto event = read_event(text);
    auto outcome = classify_client_text(text);
    auto* reply = std::get_if<Event>(&outcome);
    auto kind_of = [](const Event& e) {
        return std::get<EventContent<ErrorMessage>>(e.value).payload.error_code;
    };
    if (!event) {
        // Unreadable text is always answered as unprocessable.
        if (!reply || kind_of(*reply) != kind::unprocessable_command) std::abort();
        return 0;
    }
    auto* ip = std::get_if<EventContent<IpEvent>>(&event->value);
    bool is_command = ip && ip->action == Action::set;
    if (is_command) {
        auto* set_ip = std::get_if<SetIp>(&outcome);
        if (!set_ip || set_ip->ip != ip->payload.ip) std::abort();
    } else if (!reply || kind_of(*reply) != kind::invalid_command) {
        std::abort();
    }
    // What the proxy writes for an event reads back as the same event.
    auto again = read_event(to_json_text(*event));
    if (!again || !(*again == *event)) std::abort();
    (void)render(*event);
    return 0;
}
