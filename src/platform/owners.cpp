// The move operations of the operating-system layer's owners, alike on every platform: a
// move takes over what the other held and leaves it empty (-1); a move assignment first
// releases what the target held, so nothing leaks. Releasing is the platform's own part.
#include <utility>

#include "platform/platform.h"
#include "platform/tcp.h"

namespace qor::platform {

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), ends_(other.ends_) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = std::exchange(other.socket_, -1);
        ends_ = other.ends_;
    }
    return *this;
}

TcpConnection::~TcpConnection() { close(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : native_(std::exchange(other.native_, -1)), pid_(other.pid_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        native_ = std::exchange(other.native_, -1);
        pid_ = other.pid_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

std::uint32_t ChildProcess::pid() const noexcept { return pid_; }

}  // namespace qor::platform
