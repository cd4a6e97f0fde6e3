// The loopback connect's one Windows-only setting, apart so that a test can see its result.
#pragma once

#include "platform/native.h"

#include <system_error>

#include <qor/result.h>

#include "platform/tcp.h"

namespace qor::platform {

// True for 127.0.0.0/8, ::1 and the IPv4-mapped form of 127.0.0.0/8.
bool is_loopback_address(const SocketAddress& address) noexcept;

// Makes a connect on socket give up at the first refusal. Windows answers a connect to a
// loopback port that nobody listens on by retransmitting the SYN for about 2 s (the connect
// limit), where POSIX reports the refusal at once; SIO_TCP_INITIAL_RTO without SYN
// retransmissions (Windows 10 1703 and later; libuv does the same) ends that. Fails with the
// call's error on a system without the control, where connects behave as before.
Result<void, std::error_code> stop_syn_retransmissions(SOCKET socket);

}  // namespace qor::platform
