// A clean-up step that runs when its scope ends, for clean-up that spans several steps of a
// function: remove a temporary file until the rename that keeps it has succeeded, end a child
// until it has been waited for, restore a setting.
#pragma once

#include <type_traits>
#include <utility>

namespace qor {

// Armed on construction; the destructor runs action unless cancel() was called. action must
// not throw: it runs inside a destructor.
template <class F>
class ScopeGuard {
public:
    explicit ScopeGuard(F action) noexcept(std::is_nothrow_move_constructible_v<F>) : action_(std::move(action)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ~ScopeGuard() {
        if (armed_) action_();
    }

    // The step is no longer needed: the work it would undo has been kept.
    void cancel() noexcept { armed_ = false; }

private:
    F action_;
    bool armed_ = true;
};

}  // namespace qor
