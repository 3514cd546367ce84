// The access-point candidates of the last selection and the few fields of `pop` that an SMS login
// sets. The engine rebuilds the list while the SMS widgets read it from their own threads, so both
// sides go through these functions, which take popMutex().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "control/tolvar_interface.h"

// Owned by the engine; read or change it only while holding popMutex().
extern std::vector<Pop*> m_popVector;

// Guards m_popVector and the selection fields of `pop` (popIp, ports, mtlsDomain, auth_domain).
std::mutex& popMutex();

// A copy of every candidate, in the load balancer's order.
std::vector<Pop> popCandidatesCopy();
// Replaces the candidates (old records deleted first, one new record per entry, in order).
void replacePopCandidates(const std::vector<Pop>& candidates);
// Copies the five fields an SMS login takes from its candidate into `pop`, leaving the tokens the
// SMS grant stored untouched.
void setPopAccessPoint(const Pop& candidate);
// "https://" + the chosen access point's address + ":" + its controller port, read under
// popMutex(): the start of every controller URL of the connection.
std::string controllerBaseUrl();

// The end of a selection started from the SMS tab, whatever its outcome. The engine calls
// smsSelectionStarted() when it begins such a selection and smsSelectionEnded() when it is over;
// a waiter gets true when it ended with candidates.
void smsSelectionStarted();
void smsSelectionEnded(bool gotCandidates);
// Waits at most `bound` for the end of the current SMS selection, and no longer once *cancel (when
// given) is set. Returns false when the bound ran out or the wait was cancelled; otherwise
// *gotCandidates (when given) says whether candidates came.
bool waitSmsSelectionEnd(std::chrono::milliseconds bound, bool* gotCandidates = nullptr,
                         const std::atomic<bool>* cancel = nullptr);
// Wakes every waiter to look at its cancel flag again: call it after setting one.
void wakeSmsSelectionWaiters();
