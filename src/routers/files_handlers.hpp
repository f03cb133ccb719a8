#pragma once
// The handlers of the file manager's endpoints, shared by the route table (files.cpp),
// the changes (files_changes.cpp) and the transfers (files_transfer.cpp).
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "async/task.hpp"
#include "http/message.hpp"
#include "http/records.hpp"
#include "http/route_table.hpp"
#include "routers/context.hpp"

namespace tc::routers::files_api {

// Runs an endpoint's steps inside its guard: an HTTP error raised on purpose (the 403 of
// the resolutions included) and a refused record pass unchanged; any other failure becomes
// 500 with the endpoint's prefix and the failure's text.
template <class Steps>
auto guarded(std::string_view prefix, Steps&& steps) -> decltype(steps()) {
    try {
        return steps();
    } catch (const http::HttpError&) {
        throw;
    } catch (const http::ValidationError&) {
        throw;
    } catch (const std::exception& failure) {
        throw http::HttpError(500, std::string(prefix) + failure.what());
    }
}

http::HandlerResult list_files(const http::Request& request);
http::HandlerResult move_file(const http::Request& request);
http::HandlerResult copy_file(const http::Request& request);
http::HandlerResult delete_file(const http::Request& request);
http::HandlerResult batch_operation(const http::Request& request);
http::HandlerResult set_permissions(const http::Request& request);
http::HandlerResult create_directory(const http::Request& request);

async::Task<http::HandlerResult> upload_file(RouterContext& state, http::Request& request);
http::HandlerResult download_file(RouterContext& state, const http::Request& request);

// `attachment; filename*=UTF-8''` and the name with every byte but letters, digits and
// "_.-~" percent-encoded.
std::string attachment_disposition(std::string_view name);

}  // namespace tc::routers::files_api
