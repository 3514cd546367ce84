#include "control/pop_candidates.h"

#include <condition_variable>
#include <type_traits>

#include "control/mainmsg.h"

std::vector<Pop*> m_popVector;

namespace {
std::condition_variable& smsSelectionChanged() {
  static std::condition_variable changed;
  return changed;
}
bool smsSelectionRunning = false;  // under popMutex()
bool smsSelectionGotCandidates = false;
}  // namespace

std::mutex& popMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Pop> popCandidatesCopy() {
  std::lock_guard lock(popMutex());
  std::vector<Pop> copy;
  copy.reserve(m_popVector.size());
  for (const Pop* candidate : m_popVector)
    if (candidate) copy.push_back(*candidate);
  return copy;
}

void replacePopCandidates(const std::vector<Pop>& candidates) {
  std::lock_guard lock(popMutex());
  for (Pop* old : m_popVector) delete old;
  m_popVector.clear();
  for (const Pop& candidate : candidates) m_popVector.push_back(new Pop(candidate));
}

namespace {
// The candidates of the last selection go with the process, after main: a leak check at exit finds
// none. (Defined after m_popVector, so it is destroyed first; popMutex() holds a mutex without a
// destructor, usable until the very end.)
struct CandidatesAtExit {
  ~CandidatesAtExit() { replacePopCandidates({}); }
} candidatesAtExit;
static_assert(std::is_trivially_destructible_v<std::mutex>);
}  // namespace

void setPopAccessPoint(const Pop& candidate) {
  std::lock_guard lock(popMutex());
  pop.popIp = candidate.popIp;
  pop.negotiationPort = candidate.negotiationPort;
  pop.knockPort = candidate.knockPort;
  pop.mtlsDomain = candidate.mtlsDomain;
  pop.auth_domain = candidate.auth_domain;
}

std::string controllerBaseUrl() {
  std::lock_guard lock(popMutex());
  return "https://" + pop.popIp + ":" + std::to_string(pop.negotiationPort);
}

void smsSelectionStarted() {
  std::lock_guard lock(popMutex());
  smsSelectionRunning = true;
  smsSelectionGotCandidates = false;
  getEnd = false;
  tempOK = false;
}

void smsSelectionEnded(bool gotCandidates) {
  {
    std::lock_guard lock(popMutex());
    smsSelectionRunning = false;
    smsSelectionGotCandidates = gotCandidates;
    getEnd = gotCandidates;
    tempOK = true;
  }
  smsSelectionChanged().notify_all();
}

bool waitSmsSelectionEnd(std::chrono::milliseconds bound, bool* gotCandidates, const std::atomic<bool>* cancel) {
  std::unique_lock lock(popMutex());
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  if (!smsSelectionChanged().wait_for(lock, bound, [&] { return (!smsSelectionRunning && tempOK) || cancelled(); }))
    return false;
  if (cancelled()) return false;
  if (gotCandidates) *gotCandidates = smsSelectionGotCandidates;
  return true;
}

void wakeSmsSelectionWaiters() {
  // Taking the lock orders this after a waiter's last look at its flag, so the wake-up is not lost.
  { std::lock_guard lock(popMutex()); }
  smsSelectionChanged().notify_all();
}
