// A libcurl transfer that a stop reaches: curl_easy_perform's work, with the calling thread's cancel
// token watched beside the transfer's sockets.
#pragma once

#include <curl/curl.h>

// Runs the transfer as curl_easy_perform does and returns its result; ends it at once with
// CURLE_ABORTED_BY_CALLBACK when the calling thread's cancel token is (or becomes) raised.
CURLcode performCancellable(CURL* curl);
