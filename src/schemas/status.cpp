/*
 * Defines the configuration status response and the resource-usage records nested in it.
 * SystemResourcesStatus embeds the memory, CPU and disk records through Type::record, and
 * ConfigStatusResponse embeds SystemResourcesStatus. The first call to ConfigStatusResponse
 * therefore builds the inner records first, each in its own function-local static.
 */
#include "schemas/status.hpp"

#include "schemas/base.hpp"

namespace tc::schemas {

using http::Default;
using http::Maximum;
using http::Minimum;
using http::Record;
using http::Type;

const Record& MemoryResourceStatus() {
    // The byte counts are bounded only below, at zero, and percent is bounded to 0..100. Nothing
    // here checks that used plus available matches total.
    static const Record record = std::move(Record("MemoryResourceStatus", "")
            .field("total", Type::integer(), "Total system memory in bytes", Minimum{0})
            .field("used", Type::integer(), "Used system memory in bytes", Minimum{0})
            .field("available", Type::integer(), "Available system memory in bytes", Minimum{0})
            .field("percent", Type::number(), "Memory usage percent", Minimum{0}, Maximum{100}));
    return record;
}

const Record& CpuResourceStatus() {
    static const Record record = std::move(Record("CpuResourceStatus", "")
            .field("percent", Type::number(), "CPU usage percent", Minimum{0}, Maximum{100}));
    return record;
}

const Record& DiskResourceStatus() {
    // Covers the root filesystem only, with the same bounds as the memory record.
    static const Record record = std::move(Record("DiskResourceStatus", "")
            .field("total", Type::integer(), "Root filesystem size in bytes", Minimum{0})
            .field("used", Type::integer(), "Used root filesystem space in bytes", Minimum{0})
            .field("free", Type::integer(), "Free root filesystem space in bytes", Minimum{0})
            .field("percent", Type::number(), "Root filesystem usage percent", Minimum{0}, Maximum{100}));
    return record;
}

const Record& SystemResourcesStatus() {
    // Each field embeds one of the records above, built by its accessor on first use.
    static const Record record = std::move(Record("SystemResourcesStatus", "")
            .field("memory", Type::record(MemoryResourceStatus()), "Current memory usage metrics")
            .field("cpu", Type::record(CpuResourceStatus()), "Current CPU usage metrics")
            .field("disk", Type::record(DiskResourceStatus()), "Current root filesystem metrics"));
    return record;
}

const Record& ConfigStatusResponse() {
    // The three model fields and last_backup are nullable and default to null, so fallback_models
    // reads null rather than empty when unset. The paths, total_models, the two flags and
    // system_resources are given no default.
    static const Record record = std::move(Record("ConfigStatusResponse", "Response containing current configuration status", &SuccessResponse())
            .field("config_path", Type::string(), "Path to Tarnwick config file")
            .field("server_config_path", Type::string(), "Path to server config file")
            .field("default_model", Type::string().or_null(), "Current default model", Default{nullptr})
            .field("fallback_models", Type::array_of(Type::string()).or_null(), "Current fallback models",
                       Default{nullptr})
            .field("memory_search_model", Type::string().or_null(), "Current memory search (embedding) model",
                       Default{nullptr})
            .field("total_models", Type::integer(), "Total number of models in config")
            .field("api_key_configured", Type::boolean(), "Whether API key is configured")
            .field("auth_enabled", Type::boolean(), "Whether Bearer token auth is enabled")
            .field("last_backup", Type::string().or_null(), "Path to last backup file", Default{nullptr})
            .field("system_resources", Type::record(SystemResourcesStatus()), "Current server resource usage"));
    return record;
}

}  // namespace tc::schemas
