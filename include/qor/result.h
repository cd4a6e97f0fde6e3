// A value or an error, for operations whose failure the caller may handle.
//
// Result<T, E> holds either a T or an E; Result<void, E> holds nothing or an E.
// Both are true in a boolean context on success, so `!r` always means failure. The members
// are those of std::expected that code relies on, with one difference: `*r` and `r->` check
// as value() does. Reading the value of a failed result, or error() of a successful one, is
// a programming error: it throws qor::BadResultAccess in every build, so it can never read
// a value that is not there.
//
// A function that hands a failure on to its own caller writes
//     if (!db) return failure_of(std::move(db));
#pragma once

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace qor {

// Thrown for a read of the side a result does not hold. what() names the call.
class BadResultAccess : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Wraps an error so that Result<T, E> can be built from it even when T and E convert into
// each other.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure(E) -> Failure<E>;

namespace result_detail {

[[noreturn]] inline void bad_access(const char* what) { throw BadResultAccess(what); }

inline constexpr const char* VALUE_OF_FAILURE = "qor::Result: value() of a failed result";
inline constexpr const char* ERROR_OF_SUCCESS = "qor::Result: error() of a successful result";

}  // namespace result_detail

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

    T& operator*() & { return checked_value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(checked_value()); }
    T* operator->() { return &checked_value(); }
    const T* operator->() const { return &value(); }

    // The value, or fallback when the result failed.
    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? *std::get_if<0>(&state_) : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    T value_or(U&& fallback) && {
        return has_value() ? std::move(*std::get_if<0>(&state_)) : static_cast<T>(std::forward<U>(fallback));
    }

    const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

private:
    T& checked_value() {
        if (state_.index() != 0) result_detail::bad_access(result_detail::VALUE_OF_FAILURE);
        return *std::get_if<0>(&state_);
    }
    E& checked_error() {
        if (state_.index() != 1) result_detail::bad_access(result_detail::ERROR_OF_SUCCESS);
        return *std::get_if<1>(&state_);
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
    // Checks, as for a value: throws BadResultAccess when the result failed.
    void value() const {
        if (error_.has_value()) result_detail::bad_access(result_detail::VALUE_OF_FAILURE);
    }

    const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

private:
    E& checked_error() {
        if (!error_.has_value()) result_detail::bad_access(result_detail::ERROR_OF_SUCCESS);
        return *error_;
    }

    std::optional<E> error_;
};

// The error of a failed result, ready to be returned as the failure of a result with another
// value type. Throws BadResultAccess when result holds a value.
template <class T, class E>
Failure<E> failure_of(Result<T, E>&& result) {
    return Failure<E>{std::move(result).error()};
}

// Drops a result on purpose. The reason is for the reader: every dropped result says why
// losing its failure is right there, e.g. ignore_result(remove(...), "best effort: ...").
template <class T, class E>
constexpr void ignore_result(const Result<T, E>& /*result*/, const char* /*reason*/) noexcept {}

}  // namespace qor
