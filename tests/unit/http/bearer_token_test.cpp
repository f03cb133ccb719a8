// The bearer credential of the Authorization header, and the check of guarded endpoints.
#include <gtest/gtest.h>

#include "http/access/bearer_token.hpp"

namespace tc::http {
namespace {

TEST(BearerCredential, HeaderForms) {
    struct Case {
        const char* header;  // nullptr: no header
        std::optional<std::string> credential;
    };
    const Case cases[] = {
        {"Bearer x", "x"},
        {"bearer x", "x"},
        {"BEARER x", "x"},
        {"Bearer Secret-Token", "Secret-Token"},  // the token keeps its case
        {"Bearer a b  c ", "a b  c "},            // split at the first blank only
        {"Bearer  x", " x"},
        {"Basic x", std::nullopt},
        {"Bearerx y", std::nullopt},
        {"Bearer", std::nullopt},
        {"Bearer ", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        Request request;
        if (c.header != nullptr) request.headers.add("authorization", c.header);
        EXPECT_EQ(bearer_credential(request), c.credential) << (c.header ? c.header : "<none>");
    }
}

TEST(BearerTokenGuard, RefusesMissingOrWrongTokensWith401) {
    struct Case {
        std::optional<std::string> token;  // configured token
        const char* header;                // Authorization, or nullptr
        const char* refusal;               // detail of the 401, or nullptr when it passes
    };
    const Case cases[] = {
        {std::nullopt, nullptr, nullptr},
        {std::nullopt, "Bearer anything", nullptr},
        {"Secret", "Bearer Secret", nullptr},
        {"Secret", "bearer Secret", nullptr},
        {"Secret", nullptr, "Bearer token required"},
        {"Secret", "Basic Secret", "Bearer token required"},
        {"Secret", "Bearer ", "Bearer token required"},
        {"Secret", "Bearer secret", "Invalid bearer token"},
        {"Secret", "Bearer Secret ", "Invalid bearer token"},
        {"", "Bearer ", "Bearer token required"},  // an empty token still turns the check on
        {"", nullptr, "Bearer token required"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> token;
        Guard guard = bearer_token_guard(token);
        token = c.token;  // filled in after the guard exists, as the start-up hook does
        Request request;
        if (c.header != nullptr) request.headers.add("Authorization", c.header);
        std::string what = c.token.value_or("<off>") + " / " + (c.header ? c.header : "<none>");
        try {
            guard(request);
            EXPECT_EQ(c.refusal, nullptr) << what;
        } catch (const HttpError& e) {
            ASSERT_NE(c.refusal, nullptr) << what << " refused: " << e.detail;
            EXPECT_EQ(e.status, 401) << what;
            EXPECT_EQ(e.detail, c.refusal) << what;
            EXPECT_EQ(e.headers.get("WWW-Authenticate"), "Bearer") << what;
        }
    }
}

}  // namespace
}  // namespace tc::http
