// The client's TUN interface: created and configured for a connection, closed by the transport's
// close (which removes the interface).
#pragma once

#include <atomic>
#include <string>

// Descriptor of the TUN device; -1 when none is open.
extern std::atomic<int> fd_tun;
// The interface MTU.
extern int mtu;

// Creates the interface named by the setting "tun_name" (first 15 characters), gives it the
// connection's address, netmask and peer, MTU 1400, transmit queue 10000, and brings it up.
// 1 on success; 0 with fd_tun = -1 otherwise.
int init_tun();

// The name the kernel gave the interface at the last successful init_tun; empty before.
std::string tun_device_name();
