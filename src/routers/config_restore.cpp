/*
 * Serves the configuration's git backup history: a page of commits with the paths each one
 * changed, three ways to restore an earlier version, and the file contents of one commit beside
 * its parent's. Store reads and restores are awaited through the store. The change summaries are
 * computed on the loop's blocking pool. Every restore goes through restore_and_restart, which runs
 * the store operation and restarts the gateway only if it succeeded. It maps an exception to 500
 * and a refused restore to 404, using the RestoreTexts of its endpoint.
 */
#include "routers/config_restore.hpp"

#include <cstdint>
#include <limits>

#include "async/event_loop.hpp"
#include "schemas/config_restore.hpp"
#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/restore_history.hpp"
#include "services/gateway_control.hpp"

namespace tc::routers {

namespace {

// What one restore endpoint answers besides the store's own failure texts.
struct RestoreTexts {
    const char* not_found;  // the 404 detail when the store gives no text
    const char* restarted;  // the success message
    const char* failed;     // prefix of the 500 detail
};

// The restore-to-commit and restore-previous texts share the 500 prefix; only the smart restore
// has its own.
constexpr RestoreTexts RESTORE_COMMIT_TEXTS{"Failed to restore to commit", "Config restored and tarnwick restarted",
                                            "Failed to restore config: "};
constexpr RestoreTexts RESTORE_PREVIOUS_TEXTS{"No previous commit available",
                                              "Config restored to previous commit and tarnwick restarted",
                                              "Failed to restore config: "};
constexpr RestoreTexts SMART_RESTORE_TEXTS{"No previous version available",
                                           "Config smart restored and tarnwick restarted",
                                           "Failed to smart restore config: "};

// An absent value becomes JSON null, while an empty string stays "".
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A validated integer field; one beyond the signed range pages past the end all the same.
std::int64_t int64_field(const Json& value) {
    // Example: 18446744073709551615 arrives unsigned and is clamped to 9223372036854775807, a page
    // beyond any history, instead of being converted by get<std::int64_t>.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return value.get<std::int64_t>();
}

// Each changed member becomes an object {path, change, secret}, with change as member_change_text
// renders it. changed_paths_error is null when the summary carries no error.
Json commit_json(const CommitEntry& commit, const ChangeSummary& summary, bool is_live) {
    Json paths = Json::array();
    for (const ChangedMember& member : summary.members) {
        paths.push_back(
            Json{{"path", member.path}, {"change", member_change_text(member.change)}, {"secret", member.secret}});
    }
    return Json{{"sha", commit.sha},
                {"message", commit.message},
                {"date", commit.date},
                {"changed_paths", std::move(paths)},
                {"changed_paths_truncated", summary.truncated},
                {"changed_paths_error", optional_text(summary.error)},
                {"is_live", is_live}};
}

// The git reads on the store's lane, the comparisons on the blocking pool: a page of large
// files never holds the store, nor the loop.
async::Task<http::HandlerResult> list_commits(RouterContext& state, http::Request& request) {
    // at() instead of operator[]: a missing key throws rather than inserting a null into the
    // record.
    const std::int64_t page = int64_field(request.record.at("page"));
    const std::int64_t page_size = int64_field(request.record.at("page_size"));
    std::optional<std::string> failure;
    CommitHistoryPage listed;
    std::vector<ChangeSummary> summaries;
    try {
        listed = co_await state.store->commit_history_page(page, page_size);
        // The lambda reads listed by reference. This holds because the coroutine stays suspended
        // on run_blocking until compare returns.
        auto compare = [&] { return summarize_commit_history_page(listed); };
        summaries = co_await state.loop->run_blocking(compare);
    } catch (const std::exception& error) {
        // Any exception from the page read or the comparison is kept as text. It is raised after
        // the catch as a 500 with the "Failed to get commit list: " prefix.
        failure = error.what();
    }
    if (failure) throw http::HttpError(500, "Failed to get commit list: " + *failure);

    Json commits = Json::array();
    for (std::size_t i = 0; i < listed.listed.commits.size(); ++i) {
        // is_live defaults to false when the file list is shorter than the commit list.
        // summaries.at(i) expects one summary per listed commit and throws if there is none.
        const bool is_live = i < listed.files.size() && listed.files[i].is_live;
        commits.push_back(commit_json(listed.listed.commits[i], summaries.at(i), is_live));
    }
    // page and page_size are echoed from the record as received, so an oversized page shows its
    // original value, not the clamped one.
    co_return Json{{"message", "Commits retrieved successfully"},
                   {"commits", std::move(commits)},
                   {"total", listed.listed.total},
                   {"page", request.record.at("page")},
                   {"page_size", request.record.at("page_size")},
                   {"total_pages", listed.listed.total_pages}};
}

// The shared flow of the restores: the store operation on the store's lane, then, after it,
// the gateway restart. A failed restart leaves the configuration restored and is reported in `error`.
template <class Restore>
async::Task<http::HandlerResult> restore_and_restart(RouterContext& state, const Restore& restore,
                                                     const RestoreTexts& texts) {
    // These are set inside the try and examined after it. restart stays default-constructed when
    // the restore fails or throws.
    std::optional<std::string> failure;
    RestoreOutcome outcome;
    CommandResult restart;
    try {
        outcome = co_await restore(*state.store);
        if (outcome.success) {
            // Bounded like the restart endpoint's, but never joined with a restart already
            // running: that one may have started before the restored file was in place.
            restart = co_await execute_command(*state.loop, gateway_commands::RESTART, state.command_limits.command);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // An exception from the restore or from execute_command yields a 500 with the endpoint's
    // prefix, e.g. "Failed to smart restore config: " followed by the exception text.
    if (failure) throw http::HttpError(500, texts.failed + *failure);
    if (!outcome.success) {
        // A refused restore is a 404 with the store's text. An absent or empty text falls back to
        // not_found, e.g. "No previous commit available".
        throw http::HttpError(404, outcome.error && !outcome.error->empty() ? *outcome.error : texts.not_found);
    }
    // The restart is judged only by command_error: a non-empty string means it failed. The reply
    // still says success true, because the file was already restored.
    Json restart_error = command_error(restart, gateway_commands::RESTART);
    const bool restart_failed = restart_error.is_string() && !restart_error.get_ref<const std::string&>().empty();
    co_return Json{
        {"message", restart_failed ? "Config restored but restart failed: " + restart_error.get<std::string>()
                                   : std::string(texts.restarted)},
        {"success", true},
        {"restored_sha", optional_text(outcome.restored_sha)},
        {"error", std::move(restart_error)}};
}

async::Task<http::HandlerResult> restore_commit(RouterContext& state, http::Request& request) {
    const std::string sha = request.record.at("sha").get<std::string>();
    // Captures sha by reference; sha lives in this coroutine's frame until restore_and_restart
    // completes.
    const auto restore = [&sha](ConfigManager& store) { return store.restore_commit(sha); };
    co_return co_await restore_and_restart(state, restore, RESTORE_COMMIT_TEXTS);
}

async::Task<http::HandlerResult> restore_previous(RouterContext& state) {
    const auto restore = [](ConfigManager& store) { return store.restore_previous(); };
    co_return co_await restore_and_restart(state, restore, RESTORE_PREVIOUS_TEXTS);
}

async::Task<http::HandlerResult> smart_restore_previous(RouterContext& state) {
    const auto restore = [](ConfigManager& store) { return store.smart_restore(); };
    co_return co_await restore_and_restart(state, restore, SMART_RESTORE_TEXTS);
}

async::Task<http::HandlerResult> commit_file(RouterContext& state, http::Request& request) {
    const std::string sha = request.record.at("sha").get<std::string>();
    const std::optional<CommitFileVersions> versions = co_await state.store->commit_file(sha);
    // An unknown sha is a 404. For a known one, an absent parent sha or content comes back as
    // null.
    if (!versions) throw http::HttpError(404, "Commit " + sha + " not found");
    co_return Json{{"sha", versions->sha},
                   {"parent_sha", optional_text(versions->parent_sha)},
                   {"content", optional_text(versions->content)},
                   {"parent_content", optional_text(versions->parent_content)}};
}

}  // namespace

// The restore-previous and smart-restore routes take no request schema and ignore the request they
// receive.
http::RouteGroup config_restore_routes(RouterContext& state) {
    using namespace schemas;
    return {"config_restore", "/api/config-restore", "config-restore",
            {
                {.method = "POST",
                 .path = "/commits",
                 .operation = "get_commits",
                 .summary = "Get Commits",
                 .request = &CommitListRequest(),
                 .response = &CommitListResponse(),
                 .errors = {401, 500},
                 .async_handler = [&state](http::Request& request) { return list_commits(state, request); }},
                {.method = "POST",
                 .path = "/restore",
                 .operation = "restore_to_commit",
                 .summary = "Restore To Commit",
                 .request = &RestoreToCommitRequest(),
                 .response = &RestoreToCommitResponse(),
                 .errors = {401, 404, 500},
                 .async_handler = [&state](http::Request& request) { return restore_commit(state, request); }},
                {.method = "POST",
                 .path = "/restore-previous",
                 .operation = "restore_to_previous",
                 .summary = "Restore To Previous",
                 .response = &RestoreToPreviousResponse(),
                 .errors = {401, 404, 500},
                 .async_handler = [&state](http::Request&) { return restore_previous(state); }},
                {.method = "POST",
                 .path = "/smart-restore-previous",
                 .operation = "smart_restore_previous",
                 .summary = "Smart Restore Previous",
                 .response = &SmartRestoreResponse(),
                 .errors = {401, 404, 500},
                 .async_handler = [&state](http::Request&) { return smart_restore_previous(state); }},
                {.method = "POST",
                 .path = "/file",
                 .operation = "get_commit_file",
                 .summary = "Get Commit File",
                 .request = &CommitFileRequest(),
                 .response = &CommitFileResponse(),
                 .errors = {401, 404},
                 .async_handler = [&state](http::Request& request) { return commit_file(state, request); }},
            }};
}

}  // namespace tc::routers
