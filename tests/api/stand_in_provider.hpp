#pragma once
// The stand-in model provider (build/stand-in-provider) for tests: started on a free loopback
// port, told how to answer through its control paths, asked what it was asked, and killed at
// the end. Point the server at it with
//     VORQA_CODE_BASE_URL = provider.base_url(), VORQA_DASHBOARD_URL = provider.dashboard_url()
// and keep no_proxy covering 127.0.0.1 (the API tests' server environment does).
//
// Control requests go through libcurl's blocking interface from the test thread.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/json_io.hpp"

namespace tc::api_test {

class StandInProvider {
public:
    // `arguments`: extra options such as {"--key", "k"} or {"--models", "200"}.
    explicit StandInProvider(std::vector<std::string> arguments = {}) {
        std::vector<std::string> argv_text = {binary(), "--port", "0"};
        argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : argv_text) argv.push_back(argument.data());
        argv.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        const int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (error != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + argv_text[0]);
        }
        const std::string line = read_first_line(out[0]);
        ::close(out[0]);
        try {
            port_ = static_cast<std::uint16_t>(std::stoul(line));
        } catch (const std::exception&) {
            stop();
            throw std::runtime_error("the stand-in provider did not report its port (got '" + line + "')");
        }
    }

    ~StandInProvider() { stop(); }
    StandInProvider(const StandInProvider&) = delete;
    StandInProvider& operator=(const StandInProvider&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string dashboard_url() const { return base_url() + "/api/index_view/code_plan_model_list"; }

    // Changes how it answers; see stand-ins/provider/main.cpp for the members.
    void configure(const Json& setup) const { control("POST", "/_control/configure", json_io::dump(setup, -1)); }
    // Back to the start-up setup, with an empty request log.
    void reset() const { control("POST", "/_control/reset", "{}"); }
    // [{"path": ..., "authorization": ... or null}, ...] in arrival order.
    Json requests() const { return json_io::parse(control("GET", "/_control/requests", "")); }

    static std::string binary() { return std::string(TC_BINARY_DIR) + "/stand-in-provider"; }

private:
    static std::string read_first_line(int fd) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(fd, &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        return line;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string control(const char* method, const std::string& path, const std::string& body) const {
        CURL* easy = curl_easy_init();
        if (easy == nullptr) throw std::runtime_error("curl_easy_init failed");
        std::string answer;
        const std::string url = base_url() + path;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        if (std::string_view(method) == "POST") curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
        const CURLcode result = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        if (result != CURLE_OK || status != 200) {
            throw std::runtime_error("stand-in provider control " + path + " failed: " +
                                     (result != CURLE_OK ? curl_easy_strerror(result) : answer));
        }
        return answer;
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tc::api_test
