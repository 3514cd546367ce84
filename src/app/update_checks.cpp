/*
 * Each tick starts a check unless a download exists; the seventh tick stops the timer at the
 * latest.
 */
#include "app/update_checks.h"

#include "update/update_client.h"

namespace update_checks {

bool tick(int& updateCheckTimes) {
  Http* http = Http::getInstance();
  if (!http->hasDownload()) http->sendGetRequest();
  const int n = updateCheckTimes++;
  return n > 5 || http->hasDownload();
}

}  // namespace update_checks
