// stand-in-provider: a stand-in for the model provider's HTTP API, for tests and the local demo.
// Built from the server's own web framework; listens on 127.0.0.1 only.
//
//   stand-in-provider [--port N] [--key KEY] [--models N]
//
//   --port N    port to listen on (default 0: any free port). The chosen port is printed
//               alone on the first line of standard output.
//   --key KEY   the one API key accepted; without it any non-empty bearer key is accepted.
//   --models N  serve N generated models instead of the built-in dozen (for benchmarks).
//
// Provider paths:
//   GET /v1/models                             the OpenAI-compatible list of the key's models
//   GET /api/index_view/code_plan_model_list   the dashboard catalogue {"code": "200", "data": [...]}
//   GET /                                      the same catalogue (behaves as the path above)
// A missing or refused key gives 401 on the model list and {"code": "401", ...} on the catalogue.
//
// Control paths (not recorded):
//   POST /_control/configure  JSON body, every member optional, applied over the current setup:
//       "key": text or null (null: accept any non-empty key)
//       "model_count": N (generated models; 0 restores the built-in dozen)
//       "models", "catalogue": the behaviour of that path, replaced whole:
//           "status": N           answer this status (with "body", or {}), key not checked
//           "body": any JSON      answer this instead of the built-in content
//           "raw_body_hex": text  answer these bytes as they are (invalid JSON or UTF-8)
//           "large_body_bytes": N answer a JSON body of N bytes, produced as it is sent
//           "declare_length": bool with large_body_bytes: send Content-Length (default) or
//                                 stream the body chunked without one
//           "delay_ms": N         wait this long before answering
//           "never_answer": true  keep the request open without ever answering
//   POST /_control/reset      back to the start-up setup; the request log is emptied
//   GET  /_control/requests   [{"path": ..., "authorization": header value or null}, ...]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include "async/event_loop.hpp"
#include "http/server.hpp"
#include "utils/logging.hpp"

namespace {

using tc::Json;
using tc::http::HandlerResult;
using tc::http::HttpError;
using tc::http::Request;
using tc::http::Response;
using tc::http::RouteSpec;

constexpr std::size_t MAX_LOGGED_REQUESTS = 10000;
constexpr std::size_t MAX_LARGE_BODY_BYTES = std::size_t{1} << 30;

struct Behaviour {
    std::optional<int> status;
    std::optional<Json> body;
    std::optional<std::string> raw_body;
    std::optional<std::size_t> large_body_bytes;
    bool declare_length = true;
    std::chrono::milliseconds delay{0};
    bool never_answer = false;
};

struct Setup {
    std::optional<std::string> key;
    std::size_t model_count = 0;  // 0: the built-in models
    Behaviour models;
    Behaviour catalogue;
};

struct Provider {
    tc::async::EventLoop* loop = nullptr;
    Setup initial;
    Setup current;
    std::deque<Json> requests;
};

// id, tags, context (thousands of tokens: numbers and texts, as the real catalogue mixes them),
// upstream type, availability.
struct BuiltInModel {
    const char* id;
    std::vector<const char*> tags;
    Json context;
    const char* upstream_type;
    const char* is_available;
};

const std::vector<BuiltInModel>& built_in_models() {
    static const std::vector<BuiltInModel> models = {
        {"Kimi-K2.5", {"推理", "视觉", "长文本"}, 256, "openai", "true"},
        {"GLM-4", {"推理"}, "128", "openai", "true"},
        {"GLM-4.6", {"交替推理", "工具调用"}, 200, "openai", "true"},
        {"DeepSeek-V3.2", {"工具调用"}, "128", "openai", "true"},
        {"DeepSeek-R1", {"推理"}, 64, "openai", "true"},
        {"Qwen3-Coder-480B", {"编程", "长文本"}, "1000", "openai", "true"},
        {"Qwen3-VL-235B", {"视觉", "推理"}, 128, "openai", "true"},
        {"MiniMax-M2", {"交替推理"}, "192.5", "anthropic", "true"},
        {"VORQA-O1", {"推理", "视觉"}, 200, "openai", "true"},
        {"VORQA-O1-mini", {"推理"}, "128", "openai", "false"},
        {"Qwen3-VL-Embedding-8B", {"向量"}, 32, "openai", "true"},
        {"BAAI/bge-m3", {"向量"}, "8", "openai", "true"},
    };
    return models;
}

// The key sees one model the catalogue does not describe, and the catalogue describes one
// model the key may not use: both are left out of a merged list.
constexpr const char* LISTED_ONLY_MODEL = "Legacy-Chat-7B";
constexpr const char* CATALOGUE_ONLY_MODEL = "Enterprise-Reasoner-XL";

Json model_list(const Setup& setup) {
    Json data = Json::array();
    auto add = [&data](const std::string& id) {
        data.push_back({{"id", id}, {"object", "model"}, {"created", 1735689600}, {"owned_by", "vorqa"}});
    };
    if (setup.model_count > 0) {
        for (std::size_t i = 1; i <= setup.model_count; ++i) add("Model-" + std::to_string(i));
    } else {
        for (const auto& model : built_in_models()) add(model.id);
        add(LISTED_ONLY_MODEL);
    }
    return {{"object", "list"}, {"data", std::move(data)}};
}

Json catalogue_entry(const std::string& id, Json tags, Json context, const char* upstream, const char* available) {
    return {{"real_model_name", id},  {"display_name", id},          {"tags", std::move(tags)},
            {"context", std::move(context)}, {"upstream_type", upstream}, {"is_available", available},
            {"input_price", "0.00"}, {"output_price", "0.00"}};
}

Json catalogue(const Setup& setup) {
    Json data = Json::array();
    if (setup.model_count > 0) {
        static const std::vector<std::vector<const char*>> tag_sets = {{"推理"}, {"视觉"}, {"交替推理", "视觉"}, {}};
        for (std::size_t i = 1; i <= setup.model_count; ++i) {
            Json tags = Json::array();
            for (const char* tag : tag_sets[i % tag_sets.size()]) tags.push_back(tag);
            Json context = i % 2 == 0 ? Json(128) : Json(std::to_string(32 * (i % 8 + 1)));
            data.push_back(catalogue_entry("Model-" + std::to_string(i), tags, context, "openai", "true"));
        }
    } else {
        for (const auto& model : built_in_models()) {
            Json tags = Json::array();
            for (const char* tag : model.tags) tags.push_back(tag);
            data.push_back(catalogue_entry(model.id, tags, model.context, model.upstream_type, model.is_available));
        }
        data.push_back(catalogue_entry(CATALOGUE_ONLY_MODEL, Json::array({"推理"}), 256, "openai", "true"));
    }
    return {{"code", "200"}, {"message", "success"}, {"data", std::move(data)}};
}

bool key_accepted(const Setup& setup, const std::string* authorization) {
    if (authorization == nullptr || !authorization->starts_with("Bearer ")) return false;
    const std::string key = authorization->substr(7);
    return setup.key ? key == *setup.key : !key.empty();
}

std::string from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw HttpError(400, "raw_body_hex must have an even length");
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Behaviour behaviour_from(const Json& spec) {
    if (!spec.is_object()) throw HttpError(400, "a path's behaviour must be an object");
    Behaviour behaviour;
    if (spec.contains("status")) behaviour.status = spec["status"].get<int>();
    if (spec.contains("body")) behaviour.body = spec["body"];
    if (spec.contains("raw_body_hex")) behaviour.raw_body = from_hex(spec["raw_body_hex"].get<std::string>());
    if (spec.contains("large_body_bytes")) {
        behaviour.large_body_bytes = std::min(spec["large_body_bytes"].get<std::size_t>(), MAX_LARGE_BODY_BYTES);
    }
    behaviour.declare_length = spec.value("declare_length", true);
    behaviour.delay = std::chrono::milliseconds(spec.value("delay_ms", 0));
    behaviour.never_answer = spec.value("never_answer", false);
    return behaviour;
}

// `total` bytes of valid JSON: {"data":[]} padded with spaces, sent in pieces as they go.
tc::async::Task<void> produce_large_body(tc::http::BodyWriter& out, std::size_t total) {
    const std::string head = "{\"data\":[";
    const std::string tail = "]}";
    std::size_t padding = total > head.size() + tail.size() ? total - head.size() - tail.size() : 0;
    co_await out.write(head);
    const std::string spaces(64 * 1024, ' ');
    while (padding > 0) {
        const std::size_t n = std::min(padding, spaces.size());
        co_await out.write(std::string_view(spaces).substr(0, n));
        padding -= n;
    }
    co_await out.write(tail);
}

Response large_body(std::size_t total, bool declare_length) {
    if (declare_length) {
        std::string body = "{\"data\":[";
        body.append(total > body.size() + 2 ? total - body.size() - 2 : 0, ' ');
        body += "]}";
        return Response::text(std::move(body), 200, "application/json");
    }
    return Response::generated([total](tc::http::BodyWriter& out) { return produce_large_body(out, total); },
                               "application/json");
}

Response configured_answer(const Behaviour& behaviour, int status, const Json& fallback_body) {
    if (behaviour.large_body_bytes) {
        Response response = large_body(*behaviour.large_body_bytes, behaviour.declare_length);
        response.status = status;
        return response;
    }
    if (behaviour.raw_body) return Response::text(*behaviour.raw_body, status, "application/json");
    return Response::json(behaviour.body ? *behaviour.body : fallback_body, status);
}

enum class ProviderPath { models, catalogue };

tc::async::Task<HandlerResult> serve(Provider& provider, Request& request, ProviderPath path) {
    const std::string* authorization = request.headers.find("Authorization");
    provider.requests.push_back({{"path", request.path}, {"authorization", authorization ? Json(*authorization) : Json()}});
    if (provider.requests.size() > MAX_LOGGED_REQUESTS) provider.requests.pop_front();

    // Copied: the setup may change while this request waits.
    const Setup setup = provider.current;
    const Behaviour& behaviour = path == ProviderPath::models ? setup.models : setup.catalogue;
    if (behaviour.never_answer) {
        while (true) co_await provider.loop->sleep(std::chrono::hours(1));
    }
    if (behaviour.delay.count() > 0) co_await provider.loop->sleep(behaviour.delay);

    if (behaviour.status) co_return configured_answer(behaviour, *behaviour.status, Json::object());
    if (!key_accepted(setup, authorization)) {
        if (path == ProviderPath::models) {
            co_return Response::json(
                {{"error", {{"message", "Invalid API key"}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}}},
                401);
        }
        co_return Response::json({{"code", "401"}, {"message", "Invalid API key"}, {"data", nullptr}});
    }
    co_return configured_answer(behaviour, 200, path == ProviderPath::models ? model_list(setup) : catalogue(setup));
}

HandlerResult configure(Provider& provider, const Request& request) {
    Json spec;
    try {
        spec = tc::json_io::parse(request.body);
        if (!spec.is_object()) throw HttpError(400, "the setup must be a JSON object");
        Setup next = provider.current;
        if (spec.contains("key")) {
            next.key = spec["key"].is_null() ? std::nullopt : std::optional<std::string>(spec["key"].get<std::string>());
        }
        if (spec.contains("model_count")) next.model_count = spec["model_count"].get<std::size_t>();
        if (spec.contains("models")) next.models = behaviour_from(spec["models"]);
        if (spec.contains("catalogue")) next.catalogue = behaviour_from(spec["catalogue"]);
        provider.current = std::move(next);
    } catch (const HttpError&) {
        throw;
    } catch (const std::exception& error) {
        throw HttpError(400, std::string("bad setup: ") + error.what());
    }
    return Json{{"configured", true}};
}

RouteSpec route(const char* method, const char* path, const char* operation) {
    RouteSpec spec;
    spec.method = method;
    spec.path = path;
    spec.operation = operation;
    spec.guarded = false;
    spec.execution = tc::http::Execution::event_loop;
    return spec;
}

tc::http::RouteGroup provider_routes(Provider& provider) {
    RouteSpec models = route("GET", "/v1/models", "list_models");
    models.async_handler = [&provider](Request& request) { return serve(provider, request, ProviderPath::models); };

    RouteSpec catalogue_route = route("GET", "/api/index_view/code_plan_model_list", "code_plan_model_list");
    catalogue_route.async_handler = [&provider](Request& request) {
        return serve(provider, request, ProviderPath::catalogue);
    };

    // The same catalogue at the root, for setups that give the bare stand-in address as the
    // dashboard URL.
    RouteSpec catalogue_at_root = route("GET", "/", "code_plan_model_list_at_root");
    catalogue_at_root.async_handler = catalogue_route.async_handler;

    RouteSpec configure_route = route("POST", "/_control/configure", "configure");
    configure_route.handler = [&provider](Request& request) { return configure(provider, request); };

    RouteSpec reset = route("POST", "/_control/reset", "reset");
    reset.handler = [&provider](Request&) -> HandlerResult {
        provider.current = provider.initial;
        provider.requests.clear();
        return Json{{"reset", true}};
    };

    RouteSpec requests = route("GET", "/_control/requests", "requests");
    requests.handler = [&provider](Request&) -> HandlerResult {
        Json list = Json::array();
        for (const auto& entry : provider.requests) list.push_back(entry);
        return list;
    };

    return {"provider", "", "", {models, catalogue_route, catalogue_at_root, configure_route, reset, requests}};
}

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr, "stand-in-provider: %s\nusage: stand-in-provider [--port N] [--key KEY] [--models N]\n", problem);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    tc::log::init();
    Provider provider;
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) usage(("missing value after " + option).c_str());
        const std::string value = argv[++i];
        try {
            if (option == "--port") {
                port = std::stoul(value);
                if (port > 65535) usage("port out of range");
            } else if (option == "--key") {
                provider.initial.key = value;
            } else if (option == "--models") {
                provider.initial.model_count = std::stoul(value);
            } else {
                usage(("unknown option " + option).c_str());
            }
        } catch (const std::logic_error&) {
            usage(("bad number for " + option).c_str());
        }
    }
    provider.current = provider.initial;

    tc::async::EventLoop loop;
    provider.loop = &loop;
    tc::http::Application app({"Stand-in provider", "The model provider's API, for tests and demos", "0"});
    app.set_event_loop(loop);
    app.add_group(provider_routes(provider));

    tc::http::ServerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = static_cast<std::uint16_t>(port);
    settings.access_log = false;
    settings.shutdown_grace = std::chrono::seconds(1);  // requests held open never finish
    tc::http::Server server(app, settings, loop);
    try {
        server.listen();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stand-in-provider: %s\n", e.what());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    server.run();
    return 0;
}
