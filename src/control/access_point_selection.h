// Message 1000's work: finds the access point (pop_ip, HTTP DNS + load balancer, built-in), runs
// the first authentication for the password tab, collects candidates for the SMS tab, sends stored
// exception records on the first selection; leaves auth_result/pop set and calls setwork_status(2001).
// A stop (the message thread's cancel token) ends it early: no further lookup, load balancer or
// access point is asked.
#pragma once

#include <string>

void selectAccessPoint();

// Sends the stored exception records to the deployment's report address and deletes the file once
// the controller accepted them; a failed report keeps the file for the next start.
void reportException();

// The built-in access point's address for an access-point domain; empty when the built-in table
// has no row for it.
std::string builtInPopAddress(const std::string& popDomain);

// The last step of the walk: the built-in access point of `popDomain`, authenticated on (password
// tab) or appended to the candidates (`collectOnly`). Returns the selection's result; REST_TIMEOUT
// when the built-in table has no row for the domain.
int takeBuiltInAccessPoint(const std::string& popDomain, bool collectOnly);

inline constexpr int kExceptionReportPort = 11879;

// How many load balancers of one lookup's answer the walk asks at most: a bound on the selection's
// time however many addresses HTTP DNS gives.
inline constexpr int kLoadBalancersPerLookup = 4;
