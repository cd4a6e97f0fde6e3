// The Windows side's owner of a kernel handle (a file, a process, a thread), for the sources
// of this layer.
#pragma once

#include "platform/win32_error.h"

#include <utility>

#include <qor/result.h>

namespace qor::platform {

// Owns a kernel handle; both null and INVALID_HANDLE_VALUE mean "none".
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }
    HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
    void reset() noexcept {
        if (valid()) ::CloseHandle(handle_);
        handle_ = nullptr;
    }
    // Closes now and reports the error, which a destructor would have to drop.
    Result<void, std::error_code> close() noexcept {
        if (!valid()) return {};
        const HANDLE handle = std::exchange(handle_, nullptr);
        if (!::CloseHandle(handle)) return last_error();
        return {};
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace qor::platform
