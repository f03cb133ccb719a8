/*
 * Wraps any callable in a heap-allocated holder that is called through a virtual call, so the
 * wrapper can be moved but never copied. Construction stores the callable in a Holder, and calling
 * forwards to Callable::call. Moving transfers the single unique_ptr and leaves the source empty.
 */
#pragma once
// A move-only callable wrapper: jobs and completions own what they capture (resolvers,
// buffers, descriptors), which std::function cannot hold because it must be copyable.
#include <memory>
#include <type_traits>
#include <utility>

namespace tc::async {

template <class Signature>
class UniqueFunction;

template <class R, class... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() = default;
    // The constraint stops this constructor from wrapping another UniqueFunction, so passing one
    // uses the defaulted move constructor instead.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                                std::is_invocable_r_v<R, std::decay_t<F>&, Args...>>>
    UniqueFunction(F&& f) : callable_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    explicit operator bool() const noexcept { return callable_ != nullptr; }
    // Precondition: the wrapper holds a callable, which operator bool reports; a
    // default-constructed or moved-from wrapper holds none.
    R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual R call(Args... args) = 0;
    };
    template <class F>
    struct Holder final : Callable {
        template <class G>
        explicit Holder(G&& g) : f(std::forward<G>(g)) {}
        R call(Args... args) override { return f(std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Callable> callable_;
};

}  // namespace tc::async
