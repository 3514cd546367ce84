// Whether the connection's default-route reader runs (the access point enabled application
// acceleration): 1 from the task start that launched it until it is stopped, 0 otherwise.
#pragma once

#include <atomic>

extern std::atomic<int> acl_default_update_start;

int get_pop_enable_flag();

// Starts the default-route reader (sets the flag); does nothing while one runs.
void acl_default_update_begin();
// Body of the reader: counts the two-part lines of "routers.txt" when "tun_itfindex" is set.
void acl_default_update(void* arg);
// Clears the flag and waits for the reader to end.
void acl_default_update_stop();
