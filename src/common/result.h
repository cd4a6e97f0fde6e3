// A value or an error, for operations whose failure the caller may handle.
//
// Result<T, E> holds either a T or an E; Result<void, E> holds nothing or an E.
// Both are true in a boolean context on success. Reading value() of a failed
// result, or error() of a successful one, is a programming error.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qor {

// Wraps an error so that Result<T, E> can be built from it even when T and E convert into
// each other.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure(E) -> Failure<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}
    template <class F>
    Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    explicit operator bool() const noexcept { return state_.index() == 0; }
    bool has_value() const noexcept { return state_.index() == 0; }

    T& value() & { return checked_value(); }
    const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
    T&& value() && { return std::move(checked_value()); }

    const E& error() const& {
        assert(state_.index() == 1);
        return std::get<1>(state_);
    }
    E&& error() && {
        assert(state_.index() == 1);
        return std::move(std::get<1>(state_));
    }

private:
    T& checked_value() {
        assert(state_.index() == 0);
        return std::get<0>(state_);
    }

    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}
    template <class F>
    Result(Failure<F> failure) : error_(std::move(failure.error)) {}

    explicit operator bool() const noexcept { return !error_.has_value(); }
    bool has_value() const noexcept { return !error_.has_value(); }

    const E& error() const& {
        assert(error_.has_value());
        return *error_;
    }
    E&& error() && {
        assert(error_.has_value());
        return std::move(*error_);
    }

private:
    std::optional<E> error_;
};

}  // namespace qor
