/*
 * Resolves the provider's base, OpenAI-compatible and dashboard URLs from environment variables,
 * falling back to the header's defaults.
 */
#include "utils/vorqa_urls.hpp"

#include "utils/home.hpp"

namespace tc {

std::string vorqa_base_url() { return env_value("VORQA_CODE_BASE_URL").value_or(std::string(DEFAULT_VORQA_BASE_URL)); }

std::string vorqa_openai_base_url() { return vorqa_base_url() + "/v1"; }

std::string vorqa_dashboard_url() {
    auto url = env_value("VORQA_DASHBOARD_URL");
    return url && !url->empty() ? *url : std::string(DEFAULT_VORQA_DASHBOARD_URL);
}

}  // namespace tc
