// Validation of every request record and query record. The first byte picks the record;
// the rest is a JSON body (body records) or a raw query string split at "&" and "=" (query
// records). Checks, besides "no crash":
//   - a refusal carries at least one issue, and its detail list writes as JSON;
//   - an accepted instance holds exactly the record's fields, in declaration order, and
//     validating it again gives the same instance (checks that trim or rewrite are stable).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/query_records.hpp"
#include "http/records.hpp"
#include "schemas/auth.hpp"
#include "schemas/channel.hpp"
#include "schemas/config_restore.hpp"
#include "schemas/files.hpp"
#include "schemas/manual_json.hpp"
#include "schemas/model_provider.hpp"
#include "schemas/process.hpp"
#include "schemas/terminal.hpp"
#include "utils/json_io.hpp"

namespace {

using tc::Json;
using tc::http::Record;
using tc::http::ValidationError;
namespace s = tc::schemas;

// The order of this list is fixed because the first byte indexes into it. With 30 body records and
// 5 query records, byte 25 picks ProcessRestartRequest and byte 200 also lands there (200 % 35 =
// 25).
const std::vector<const Record*>& body_records() {
    static const std::vector<const Record*> records = {
        &s::AuthRequest(), &s::GetChannelRequest(), &s::SetChannelRequest(), &s::DeleteChannelRequest(),
        &s::ValidateChannelRequest(), &s::CommitListRequest(), &s::RestoreToCommitRequest(), &s::CommitFileRequest(),
        &s::FileListRequest(), &s::FileOperationRequest(), &s::FileBatchOperationRequest(),
        &s::FilePermissionRequest(), &s::JsonPathGetRequest(), &s::JsonPathLocateRequest(), &s::JsonPathSetRequest(),
        &s::JsonPathRollbackRequest(), &s::UpdateApiKeyRequest(), &s::RefreshModelsRequest(),
        &s::SetDefaultModelRequest(), &s::SetFallbackModelsRequest(), &s::RollbackRequest(),
        &s::ForceRollbackRequest(), &s::SetMemorySearchModelRequest(), &s::ProcessStartRequest(),
        &s::ProcessStopRequest(), &s::ProcessRestartRequest(), &s::ProcessStatusRequest(), &s::ProcessDoctorRequest(),
        &s::ProcessUpgradeRequest(), &s::ProcessReinstallRequest()};
    return records;
}

// Query records come after the body records in the pick range, so picks 30 to 34 map to indices 0
// to 4 here. For example, byte 33 selects FileMkdirQuery.
const std::vector<const Record*>& query_records() {
    static const std::vector<const Record*> records = {&s::FileUploadQuery(), &s::FileDownloadQuery(),
                                                       &s::FileDeleteQuery(), &s::FileMkdirQuery(),
                                                       &s::TerminalWebSocketQuery()};
    return records;
}

// Dumping the detail compactly (indent -1) and parsing it back proves that the detail is writable
// JSON, and that it is an array.
void check_refusal(const ValidationError& error) {
    if (error.issues().empty()) std::abort();
    const std::string text = tc::json_io::dump(error.detail(), -1);
    if (!tc::json_io::parse(text).is_array()) std::abort();
}

// The sizes are compared first, so the index i cannot run past the declared fields while the keys
// are matched one by one against the declaration order.
void check_instance(const Record& record, const Json& instance) {
    if (!instance.is_object()) std::abort();
    const auto& fields = record.fields();
    if (instance.size() != fields.size()) std::abort();
    std::size_t i = 0;
    for (const auto& [name, value] : instance.items()) {
        if (name != fields[i++].name) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& bodies = body_records();
    const auto& queries = query_records();
    // The modulus is the total of both lists, so one byte reaches every record.
    const std::size_t pick = data[0] % (bodies.size() + queries.size());
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (pick < bodies.size()) {
        const Record& record = *bodies[pick];
        Json body;
        try {
            // Bodies that fail to parse are not a finding; only the record's own validation is
            // under test here.
            body = tc::json_io::parse(rest);
        } catch (const tc::json_io::JsonParseError&) {
            return 0;
        }
        Json instance;
        try {
            // A refusal is an expected outcome, so it is only checked for shape and then ends the
            // run.
            instance = record.validate(body);
        } catch (const ValidationError& error) {
            check_refusal(error);
            return 0;
        }
        check_instance(record, instance);
        try {
            // Validating an accepted instance again must accept it and return an equal value, so
            // any trimming or rewriting reaches a fixed point in one pass.
            if (record.validate(instance) != instance) std::abort();
        } catch (const ValidationError&) {
            std::abort();
        }
        return 0;
    }

    const Record& record = *queries[pick - bodies.size()];
    std::vector<std::pair<std::string, std::string>> query;
    std::size_t start = 0;
    // Testing start <= size, not start < size, lets an empty rest or a trailing "&" yield a last
    // empty pair. For example, "a=1&b" gives ("a","1") and ("b",""), while "" gives ("",""). The
    // list is capped at 64 pairs.
    while (start <= rest.size() && query.size() < 64) {
        std::size_t end = rest.find('&', start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view item = rest.substr(start, end - start);
        // Only the first "=" splits a pair, so "k=a=b" gives key "k" and value "a=b".
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) query.emplace_back(std::string(item), std::string());
        else query.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
        // When no "&" remains, end is the size, so start becomes size + 1 and the loop stops.
        start = end + 1;
    }
    try {
        // Query instances get the same field and order check as body instances, but they are not
        // validated a second time.
        check_instance(record, tc::http::validate_query(record, query));
    } catch (const ValidationError& error) {
        check_refusal(error);
    }
    return 0;
}
