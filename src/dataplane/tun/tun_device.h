// The client's TUN interface: created and configured for a connection, closed by the transport's
// close (which removes the interface).
#pragma once

#include <atomic>
#include <string>

// Descriptor of the TUN device; -1 when none is open.
extern std::atomic<int> fd_tun;
// The interface MTU.
extern int mtu;
// The descriptor whose reads and writes carry the offload header (tun_offload.h): fd_tun when the
// device carries the offload header, else -1. Whoever closes fd_tun clears it first (close_tun).
extern std::atomic<int> tun_offload_fd;

// Creates the interface named by the setting "tun_name" (first 15 characters), gives it the
// connection's address, netmask and peer, MTU 1400, transmit queue 10000, and brings it up. Where
// the kernel allows, the device hands over TCP data in large reads (segmentation offload).
// 1 on success; 0 with fd_tun = -1 otherwise.
int init_tun();

// Closes the device (which removes the interface): clears tun_offload_fd, closes fd_tun, waits
// releaseMs milliseconds for the system to let go of the device, then sets fd_tun to -1.
void close_tun(int releaseMs = 0);
// Takes the device from the globals without closing it: clears tun_offload_fd, sets fd_tun to -1 and
// returns the descriptor it held (-1 when none).
int detach_tun();
// Closes a descriptor detach_tun gave, then waits releaseMs milliseconds as close_tun does.
void close_tun_descriptor(int fd, int releaseMs);

// The name the kernel gave the interface at the last successful init_tun; empty before.
std::string tun_device_name();
