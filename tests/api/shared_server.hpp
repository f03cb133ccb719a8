#pragma once
// One server start shared by every test of a suite. A configuration is a type with a
// static `ServerOptions options()`; a server that fails to start fails each test with its log.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "server_process.hpp"

namespace tc::api_test {

template <class Config>
class SharedServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<ServerProcess>(Config::options());
        try {
            server_->start();
        } catch (const std::exception& e) {
            start_failure_ = e.what();
            server_.reset();
        }
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        if (!server_) GTEST_FAIL() << "server did not start: " << start_failure_;
    }

    // A failed test shows what the server logged.
    void TearDown() override {
        if (HasFailure() && server_) std::cerr << server_->describe() << "\n";
    }

    static ServerProcess& server() { return *server_; }
    static std::uint16_t port() { return server_->port(); }

private:
    static inline std::unique_ptr<ServerProcess> server_;
    static inline std::string start_failure_;
};

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

}  // namespace tc::api_test
