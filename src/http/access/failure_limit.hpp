#pragma once
// Caps the rate of failed credential checks per peer address, so that guessing the token
// takes ages while a request carrying the right one is never held back (only failures are
// counted, and only failures are refused).
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/message.hpp"

namespace tc::http {

struct FailureLimitSettings {
    double per_second = 10;        // failures a peer may sustain
    double burst = 20;             // failures in a row before the rate applies
    std::size_t max_peers = 4096;  // the table's bound: the peer that failed longest ago goes
};

class FailureLimit {
public:
    using Settings = FailureLimitSettings;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    FailureLimit();
    explicit FailureLimit(Settings settings, Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Counts a failure of `peer`. Nothing while it is within its allowance; past it, the
    // wait before its next attempt can be judged (its failure is then not counted again).
    std::optional<std::chrono::seconds> fail(const std::optional<std::string>& peer);
    // The wait before `peer` may try again when it is past its allowance now, else nothing.
    // Counts nothing: checked before a credential is compared, so that a peer past its
    // allowance learns nothing from its next guesses, not even whether one was right.
    std::optional<std::chrono::seconds> blocked(const std::optional<std::string>& peer) const;

    std::size_t peers() const;

private:
    struct Peer {
        double allowance;
        std::chrono::steady_clock::time_point updated;
        std::list<std::string>::iterator age;
    };

    Settings settings_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Peer> peers_;
    std::list<std::string> by_age_;  // most recent failure first
};

// The key a peer is counted under: its address, or for IPv6 its /64 network (one host
// commonly holds all of it).
std::string failure_key(const std::optional<std::string>& peer);

// The process's one limit on failed token checks: the HTTP guard and the terminal's token
// check count into it alike.
FailureLimit& token_failures();

// 429 with Retry-After, for a peer past its allowance.
HttpError too_many_failures(std::chrono::seconds retry_after);

}  // namespace tc::http
