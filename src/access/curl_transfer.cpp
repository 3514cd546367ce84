#include "access/curl_transfer.h"

#include "access/cancel_token.h"

namespace {
// The longest one wait for the transfer's sockets lasts (curl_multi_poll already shortens it to
// libcurl's own timers): when the token's eventfd could not be made, this is how often a stop is
// seen.
constexpr int kPollSliceMs = 1000;
}  // namespace

CURLcode performCancellable(CURL* curl) {
  const CancelToken* token = threadCancelToken();
  if (token == nullptr) return curl_easy_perform(curl);
  if (token->raised()) return CURLE_ABORTED_BY_CALLBACK;

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      done = true;
      break;
    }
    curl_waitfd stop{token->fd(), CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(multi, &stop, 1, kPollSliceMs, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (token->raised()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  if (done) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}
