#pragma once
// The vocabulary of the store's one writing frame: what a writing operation asks of it,
// what its edit sees, and what comes back. The frame itself is in store_frame.hpp.
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "services/config_manager/server_config.hpp"
#include "services/config_manager/store_reads.hpp"
#include "utils/json_io.hpp"

namespace tc {

// Thrown by an edit to refuse the write (a validation error, for example). The frame
// saves nothing and reports the text as the result's error; the pre-update backup has
// already been made.
class EditRejected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A store operation used against the store's rules: a lock-taking operation started off the
// store's lane, or an edit reading the published state instead of its scope. A fault of the
// code, never of a request: it always reaches the caller, nothing saved.
class StoreMisuse : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

struct WriteOptions {
    // Make the forced "pre-update" backup before the edit. Turned off only when the caller
    // made it as a store operation of its own (the catalogue refresh asks the provider in between).
    bool pre_update_backup = true;
    // Initial save plan; the edit may change it through WriteScope.
    bool save_settings = false;  // write server-config.json (before the gateway file)
    bool save_gateway = true;    // write the gateway file, which makes the "post-api-write" backup
    // Report any other exception of the edit as a failed result instead of letting it reach the
    // caller. EditRejected is always reported, never propagated.
    bool capture_errors = false;
};

// What the edit works on: copies of the in-memory state, freshly reloaded from disk. The edit
// reads them, never the published state (the store's getters refuse inside an edit): what an
// earlier step of the same edit wrote is there, and only there.
class WriteScope {
public:
    WriteScope(Json& gateway_config, ServerConfig& server_settings, const WriteOptions& options,
               const std::optional<std::string>& pre_update_reference)
        : gateway(gateway_config),
          settings(server_settings),
          save_settings_(options.save_settings),
          save_gateway_(options.save_gateway),
          pre_update_reference_(pre_update_reference) {}

    Json& gateway;          // the gateway configuration
    ServerConfig& settings;  // the server settings

    // The choices as the copies hold them now (the getters' rules, store_reads.hpp).
    std::optional<std::string> api_key() const { return store_reads::api_key(settings, gateway); }
    std::optional<std::string> default_model() const { return store_reads::default_model(settings, gateway); }
    std::optional<std::string> memory_search_model() const { return store_reads::memory_search_model(gateway); }

    // The settings were changed: write server-config.json too.
    void save_settings() { save_settings_ = true; }
    // Nothing to write after all: leave the gateway file (and its backup) alone.
    void keep_gateway_file() { save_gateway_ = false; }
    [[noreturn]] void reject(const std::string& reason) { throw EditRejected(reason); }

    const std::optional<std::string>& pre_update_reference() const { return pre_update_reference_; }
    bool settings_save_requested() const { return save_settings_; }
    bool gateway_save_requested() const { return save_gateway_; }

private:
    bool save_settings_;
    bool save_gateway_;
    const std::optional<std::string>& pre_update_reference_;
};

template <class T>
struct WriteResult {
    // The edit completed and every save it asked for succeeded; a gateway save counts only
    // when its post-write backup produced a reference.
    bool success = false;
    // Reference of the pre-update backup; null when it was not made or produced none.
    std::optional<std::string> backup_reference;
    // What the edit returned; present whenever the edit completed, whether the saves succeeded or not.
    std::optional<T> value;
    // Why the edit did not complete (EditRejected's text, or a captured exception's); null otherwise.
    std::optional<std::string> error;
};

// The value type of an edit: what it returns, or std::monostate for an edit returning nothing.
template <class Edit>
using edit_value_t =
    std::conditional_t<std::is_void_v<std::invoke_result_t<Edit&, WriteScope&>>, std::monostate,
                       std::remove_cvref_t<std::invoke_result_t<Edit&, WriteScope&>>>;

}  // namespace tc
