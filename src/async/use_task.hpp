#pragma once
// use_task: the completion token by which our coroutines (Task) await Asio and Beast
// operations directly. The operation starts when awaited; its handler stores the results
// and resumes the coroutine right there, on the loop thread where Asio runs handlers: no
// coroutine of Asio's own, no extra post per operation.
//
//     std::size_t n = co_await socket.async_read_some(buffer, async::use_task);  // throws
//     co_await beast::http::async_write(stream, message, asio::redirect_error(async::use_task, ec));
//
// A leading error code is thrown as boost::system::system_error; redirect_error hands it
// back instead. What remains is returned: nothing, one value, or a tuple.
//
// Only for the few .cpp files that speak Asio (the HTTP layer, the loop's own operations).
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <coroutine>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tc::async {

struct use_task_t {
    constexpr use_task_t() = default;
};
inline constexpr use_task_t use_task;

namespace detail {

template <class... Values>
struct IoValue {
    using type = std::tuple<Values...>;
    static type from(std::tuple<Values...>&& values) { return std::move(values); }
};
template <>
struct IoValue<> {
    using type = void;
    static void from(std::tuple<>&&) {}
};
template <class Value>
struct IoValue<Value> {
    using type = Value;
    static Value from(std::tuple<Value>&& values) { return std::move(std::get<0>(values)); }
};

// An operation's results, stored by its handler until the coroutine takes them.
template <class... Args>
class IoOperation {
public:
    virtual ~IoOperation() = default;
    virtual void start(std::coroutine_handle<> waiter) = 0;
    std::optional<std::tuple<Args...>> results;
};

template <class... Args>
class IoHandler {
public:
    IoHandler(IoOperation<Args...>* operation, std::coroutine_handle<> waiter)
        : operation_(operation), waiter_(waiter) {}
    template <class... Given>
    void operator()(Given&&... given) {
        operation_->results.emplace(std::forward<Given>(given)...);
        waiter_.resume();  // last: the frame (and the operation) may be gone afterwards
    }

private:
    IoOperation<Args...>* operation_;
    std::coroutine_handle<> waiter_;
};

template <class Initiation, class InitArgs, class... Args>
class StoredIoOperation final : public IoOperation<Args...> {
public:
    StoredIoOperation(Initiation initiation, InitArgs args)
        : initiation_(std::move(initiation)), args_(std::move(args)) {}
    void start(std::coroutine_handle<> waiter) override {
        IoHandler<Args...> handler(this, waiter);
        std::apply(
            [&](auto&&... args) { std::move(initiation_)(std::move(handler), std::move(args)...); },
            std::move(args_));
    }

private:
    Initiation initiation_;
    InitArgs args_;
};

template <class... Values>
constexpr bool starts_with_error_code() {
    if constexpr (sizeof...(Values) == 0) {
        return false;
    } else {
        return std::is_same_v<std::decay_t<std::tuple_element_t<0, std::tuple<Values...>>>, boost::system::error_code>;
    }
}

template <class... Args>
class [[nodiscard]] IoAwaiter {
public:
    explicit IoAwaiter(std::unique_ptr<IoOperation<Args...>> operation) : operation_(std::move(operation)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) { operation_->start(waiter); }
    auto await_resume() { return take(std::move(*operation_->results)); }

private:
    template <class... Values>
    static auto take(std::tuple<Values...>&& values) {
        if constexpr (starts_with_error_code<Values...>()) {
            const boost::system::error_code ec = std::get<0>(values);
            if (ec) throw boost::system::system_error(ec);
            return std::apply(
                [](auto&&, auto&&... rest) {
                    return IoValue<std::decay_t<decltype(rest)>...>::from(std::tuple(std::move(rest)...));
                },
                std::move(values));
        } else {
            return IoValue<Values...>::from(std::move(values));
        }
    }

    std::unique_ptr<IoOperation<Args...>> operation_;
};

}  // namespace detail

}  // namespace tc::async

namespace boost::asio {

template <class Result, class... Args>
class async_result<tc::async::use_task_t, Result(Args...)> {
public:
    using return_type = tc::async::detail::IoAwaiter<std::decay_t<Args>...>;

    template <class Initiation, class Token, class... InitArgs>
    static return_type initiate(Initiation&& initiation, Token&&, InitArgs&&... args) {
        using Stored = tc::async::detail::StoredIoOperation<std::decay_t<Initiation>,
                                                            std::tuple<std::decay_t<InitArgs>...>,
                                                            std::decay_t<Args>...>;
        return return_type(std::make_unique<Stored>(std::forward<Initiation>(initiation),
                                                    std::tuple<std::decay_t<InitArgs>...>(
                                                        std::forward<InitArgs>(args)...)));
    }
};

}  // namespace boost::asio
