// TEMPORARY until the TUN device code is merged: the descriptor and an idle reader.
#include "dataplane/transport.h"

int fd_tun = -1;
void tunnel_read_work(uv_work_t*) {
  while (protocol_loop()) uv_sleep(10);
}
