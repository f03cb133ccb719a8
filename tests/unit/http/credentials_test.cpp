// Reading the bearer credential from the Authorization header.
#include <gtest/gtest.h>

#include "http/credentials.hpp"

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

}  // namespace
}  // namespace tc::http
