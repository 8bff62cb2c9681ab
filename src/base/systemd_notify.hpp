// systemd_notify.hpp -- readiness for systemd

#pragma once

// Tells systemd that the relay is ready, when it runs as a Type=notify service:
// one "READY=1" datagram to the socket that NOTIFY_SOCKET names. Without the
// variable it does nothing. The protocol is a single datagram; writing it here
// spares a library for four system calls.
void NotifySystemdReady();
