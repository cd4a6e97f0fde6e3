// A scoped change of one environment variable, for the tests and the benchmarks alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::test {

// Sets the variable to value (or, with nothing, removes it) and restores its earlier state,
// set or unset, when it goes. Throws std::runtime_error, with the cause, when the change
// cannot be made; a restore that fails is reported on standard error, since a destructor
// cannot throw.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string_view> value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

private:
    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace qor::test
