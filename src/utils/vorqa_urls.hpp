#pragma once
// Where the model provider lives. The configuration store writes the same base URL into the
// gateway's files that the provider client asks, so both take it from here.
#include <string>
#include <string_view>

namespace tc {

inline constexpr std::string_view DEFAULT_VORQA_BASE_URL = "https://api.vorqa.com";
inline constexpr std::string_view DEFAULT_VORQA_DASHBOARD_URL =
    "https://dashboard.vorqa.com/api/index_view/code_plan_model_list";

// VORQA_CODE_BASE_URL when it is set (even empty), verbatim; else DEFAULT_VORQA_BASE_URL.
std::string vorqa_base_url();
// The OpenAI-compatible root: the base URL followed by "/v1", slashes left as they are.
std::string vorqa_openai_base_url();
// VORQA_DASHBOARD_URL when it is set and not empty, else DEFAULT_VORQA_DASHBOARD_URL (tests, demos and
// private deployments point it elsewhere).
std::string vorqa_dashboard_url();

}  // namespace tc
