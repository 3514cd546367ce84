#include "dataplane/tun/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/config.h"
#include "dataplane/base/pop.h"

std::atomic<int> fd_tun{-1};
std::atomic<int> tun_offload_fd{-1};
int mtu = 1400;

int detach_tun() {
  // First, so that no reader or writer takes a reused descriptor number for the offloading device.
  tun_offload_fd = -1;
  return fd_tun.exchange(-1);
}

void close_tun_descriptor(int fd, int releaseMs) {
  if (fd < 0) return;
  ::close(fd);
  if (releaseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(releaseMs));
}

void close_tun(int releaseMs) {
  tun_offload_fd = -1;
  const int fd = fd_tun;
  if (fd >= 0) close_tun_descriptor(fd, releaseMs);
  fd_tun = -1;
}

namespace {

constexpr int kTxQueueLength = 10000;

std::mutex nameMutex;
std::string assignedName;

// A zeroed request on the interface (names are at most IFNAMSIZ - 1 characters).
ifreq requestFor(const char* ifName) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, ifName, strnlen(ifName, IFNAMSIZ - 1));
  return ifr;
}

bool setAddress(int sock, const char* ifName, unsigned long request, const std::string& dotted) {
  ifreq ifr = requestFor(ifName);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_aton(dotted.c_str(), &addr.sin_addr) == 0) return false;
  std::memcpy(&ifr.ifr_addr, &addr, sizeof addr);
  return ::ioctl(sock, request, &ifr) == 0;
}

bool configure(int sock, const char* ifName) {
  if (!setAddress(sock, ifName, SIOCSIFADDR, pop.clientIp)) return false;
  if (!setAddress(sock, ifName, SIOCSIFNETMASK, pop.netmask)) return false;
  if (!setAddress(sock, ifName, SIOCSIFDSTADDR, pop.serverIp)) return false;

  ifreq ifr = requestFor(ifName);
  ifr.ifr_mtu = mtu;
  if (::ioctl(sock, SIOCSIFMTU, &ifr) != 0) return false;

  ifr = requestFor(ifName);
  ifr.ifr_qlen = kTxQueueLength;
  if (::ioctl(sock, SIOCSIFTXQLEN, &ifr) != 0) return false;

  // SIOCSIFFLAGS sets every flag: read the device's own (point-to-point, no ARP, multicast) first
  // and add IFF_UP to them.
  ifr = requestFor(ifName);
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

}  // namespace

int init_tun() {
  fd_tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_tun < 0) {
    fd_tun = -1;
    if (logger) logger->info("tun fd create fail");
    return 0;
  }

  tun_offload_fd = -1;
  const std::string configured = configString("tun_name", tun_name);
  ifreq ifr = requestFor(configured.c_str());
  // With the offload header the kernel can hand over a TCP flow's data in reads of up to 64 KiB:
  // one system call where there would be dozens (the reader cuts them as the kernel would).
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  bool offload = ::ioctl(fd_tun, TUNSETIFF, &ifr) == 0;
  if (!offload) {
    ifr = requestFor(configured.c_str());
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  }
  if (!offload && ::ioctl(fd_tun, TUNSETIFF, &ifr) != 0) {
    if (logger) logger->error("TUN OPEN FAILED tunnelName = %s, ifr.ifr_name = %s", configured.c_str(), ifr.ifr_name);
    close_tun();
    return 0;
  }
  char ifName[IFNAMSIZ] = {};
  std::memcpy(ifName, ifr.ifr_name, IFNAMSIZ - 1);
  if (offload) {
    // Checksums left to complete and TCP over IPv4 in trains; without them the header says
    // "nothing to do" on every packet, which the reader and the writers handle all the same.
    if (::ioctl(fd_tun, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) != 0 && logger) {
      logger->warn("TUN device: no segmentation offload (%s): every packet is read on its own", std::strerror(errno));
    }
    tun_offload_fd = fd_tun.load();
  }

  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    close_tun();
    return 0;
  }
  const bool ok = configure(sock, ifName);
  ::close(sock);
  if (!ok) {
    close_tun();  // closing the descriptor removes the interface it created
    return 0;
  }
  {
    std::lock_guard lock(nameMutex);
    assignedName = ifName;
  }
  if (logger) logger->info("TUN NAME : %s", ifName);
  return 1;
}

std::string tun_device_name() {
  std::lock_guard lock(nameMutex);
  return assignedName;
}
