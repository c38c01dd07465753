// Page events: the running application handle and the events sent to the window's page.
#include "events/page_events.hpp"

#include <boost/json/serialize.hpp>

#include <mutex>

namespace quibel {

namespace {

// The app handle: filled once, never cleared; its mutex serialises every emit of the process.
struct AppHandleCell {
    // Held while the handle is set, while it is read and across every emit.
    std::mutex mutex;
    std::shared_ptr<AppHandle> handle;
    std::once_flag once;
};

AppHandleCell APP_HANDLE;

} // namespace

// call_once runs the store at most once per process. On any later call stored stays false and
// internal_fault is raised, and the first handle stays in place.
void set_app_handle(std::shared_ptr<AppHandle> handle) {
    bool stored = false;
    std::call_once(APP_HANDLE.once, [&] {
        std::lock_guard lock{APP_HANDLE.mutex};
        APP_HANDLE.handle = std::move(handle);
        stored = true;
    });
    if (!stored) internal_fault("should never fail");
}

// Returns a copy of the pointer taken under the lock; it is null until set_app_handle has run.
std::shared_ptr<AppHandle> app_handle_or_null() {
    std::lock_guard lock{APP_HANDLE.mutex};
    return APP_HANDLE.handle;
}

// No address becomes JSON null, any other its text form.
json::value ip_to_json(const std::optional<IpAddress>& ip) {
    if (!ip) return nullptr;
    return json::string{ip->to_string()};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const GuiStatusEvent& e) {
    jv = {{"status", e.status}};
}

void tag_invoke(const json::value_from_tag&, json::value& jv, const GuiIpEvent& e) {
    json::object o;
    o["ip"] = ip_to_json(e.ip);
    jv = std::move(o);
}

// Matches error_json in events_ws.cpp: the nested payload is always null.
void tag_invoke(const json::value_from_tag&, json::value& jv, const ErrorMessage& e) {
    json::object o;
    o["error_code"] = e.error_code;
    o["error_message"] = e.error_message;
    o["payload"] = nullptr;
    jv = std::move(o);
}

void emit_json_event_to_gui(std::string_view event, const json::value& payload) {
    // The lock is held across emit, so emits from any thread reach the page one at a time.
    std::lock_guard lock{APP_HANDLE.mutex};
    if (!APP_HANDLE.handle)
        internal_fault("should never fail because it's never called with an uninitialized app");
    if (!APP_HANDLE.handle->emit(event, json::serialize(payload)))
        internal_fault("Event failed to be emitted");
}

// The code becomes the record's error_code.
void emit_error_event_to_gui(std::string_view code, std::string message) {
    emit_event_to_gui(event_name::proxy_errors,
                      GuiErrorEvent{std::string{code}, std::move(message)});
}

} // namespace quibel
