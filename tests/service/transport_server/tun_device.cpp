#include "transport_server/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

bool runIp(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> c;
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    ::execvp("ip", c.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int openTun(const Options& opt) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, opt.tun.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0 || ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) != 0) {
    ::close(fd);
    return -1;
  }
  if (!runIp({"addr", "add", opt.serverIp + "/" + std::to_string(opt.prefix), "dev", opt.tun}) ||
      // The tunnel's MTU (what one transport packet carries), as on the client's device: the host
      // fragments larger datagrams itself. The client's transmit queue, so that replies queued while
      // the sender waits for the session's lock are kept.
      !runIp({"link", "set", opt.tun, "mtu", std::to_string(opt.tunMtu), "txqueuelen", "10000", "up"})) {
    ::close(fd);
    return -1;
  }
  return fd;
}
