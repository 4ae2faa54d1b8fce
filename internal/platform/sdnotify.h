#pragma once
// The systemd notification protocol: a service of Type=notify tells systemd
// that it is ready ("READY=1") or stopping ("STOPPING=1") by sending one
// datagram to the Unix socket named in NOTIFY_SOCKET. Written here directly
// so the program needs no systemd library.

#include <string>
#include <string_view>

namespace corvanel::platform {

// Sends `state` (one or more "KEY=value" lines) to the notification socket
// `socket`: a path, or an abstract socket name written with a leading "@".
// Returns false without sending when `socket` is empty (systemd did not ask
// for notifications). Throws std::system_error when the datagram cannot be
// sent whole.
bool Notify(std::string_view socket, std::string_view state);

// The value of NOTIFY_SOCKET, or empty.
std::string NotifySocket();

}  // namespace corvanel::platform
