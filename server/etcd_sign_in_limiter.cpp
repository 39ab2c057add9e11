/*
 * Decides sign-ins with two sets of counts, this frontend's in memory and the shared ones in etcd.
 * Admit asks the local set, then reads three shared counts, and only when none of them demands a
 * wait adds the attempt to the fourth. Failed and Succeeded record the outcome in both sets.
 */
#include "server/etcd_sign_in_limiter.h"

namespace salvo::server {
namespace {

// The separator keeps pairs such as ("ab", "c") and ("a", "bc") from sharing one count.
std::string PairText(const std::string& email, const std::string& address) { return email + '\n' + address; }

}  // namespace

EtcdSignInLimiter::EtcdSignInLimiter(std::shared_ptr<EtcdLimitCounts> counts, const Limits& limits)
    : counts_(std::move(counts)), limits_(limits), local_(limits) {}

EtcdSignInLimiter::EtcdSignInLimiter(std::vector<std::string> endpoints, const std::string& prefix,
                                     const Limits& limits, std::chrono::milliseconds timeout)
    : EtcdSignInLimiter(std::make_shared<EtcdLimitCounts>(std::move(endpoints), prefix, timeout), limits) {}

// Called at most once per operation, so a call whose two etcd steps both fail still adds one
// fallback.
void EtcdSignInLimiter::Reached(bool ok, const char* what) {
  if (!ok) ++fallbacks_;
  counts_->Reached(ok, what);
}

SignInLimiter::Verdict EtcdSignInLimiter::Admit(const std::string& email, const std::string& address) {
  // This frontend's counts are a part of etcd's: what they refuse, etcd's
  // would too, and no round trip is needed.
  Verdict v = local_.Admit(email, address);
  if (v.wait > 0) return v;
  const std::string attempts = KeyOf("attempts", address);
  std::vector<EtcdLimitCounts::Count> c;
  if (!counts_->Read({KeyOf("failures", PairText(email, address)), KeyOf("address-failures", address),
                      KeyOf("signins", email)},
                     &c)) {
    Reached(false, "reading the sign-in counts");
    return v;
  }
  const auto now = EtcdLimitCounts::Now();
  // Keeps the longest wait together with its reason; on a tie the one considered first stays.
  auto consider = [&](int wait, Reason why) {
    if (wait > v.wait) v = Verdict{wait, why};
  };
  auto backoff = [&](const EtcdLimitCounts::Count& k, int free) {
    return k.live(limits_.failure_window, now)
               ? FailureBackoff(k.count, free, k.last, now, limits_.failure_max_delay)
               : 0;
  };
  consider(backoff(c[0], limits_.free_failures_per_email_address), Reason::Failures);
  consider(backoff(c[1], limits_.free_failures_per_address), Reason::Failures);
  if (c[2].live(limits_.signin_window, now) && c[2].count >= limits_.max_signins_per_account)
    consider(SecondsLeft(c[2].first + limits_.signin_window, now), Reason::AccountSignIns);
  // An attempt refused here returns before Add, so it does not use up the address's shared
  // attempts.
  if (v.wait > 0) {
    Reached(true, "");
    return v;
  }
  // The attempt is counted only while the address is under its cap.
  EtcdLimitCounts::WallTime first;
  switch (counts_->Add(attempts, limits_.signin_window, limits_.max_signins_per_address, &first)) {
    case EtcdLimitCounts::Added::Counted:
      Reached(true, "");
      break;
    case EtcdLimitCounts::Added::Full:
      Reached(true, "");
      // The clock is read again because Add may have blocked since `now` was taken.
      v = Verdict{SecondsLeft(first + limits_.signin_window, EtcdLimitCounts::Now()), Reason::Attempts};
      break;
    case EtcdLimitCounts::Added::NoAnswer:
      // `v` still holds the local verdict with no wait, so the attempt is admitted.
      Reached(false, "counting a sign-in attempt");
      break;
  }
  return v;
}

void EtcdSignInLimiter::Failed(const std::string& email, const std::string& address) {
  local_.Failed(email, address);
  using Added = EtcdLimitCounts::Added;
  bool ok = counts_->Add(KeyOf("failures", PairText(email, address)), limits_.failure_window) == Added::Counted;
  // Add stands before `&& ok` so that it runs even when the first count failed; the other order
  // would skip it.
  ok = counts_->Add(KeyOf("address-failures", address), limits_.failure_window) == Added::Counted && ok;
  Reached(ok, "counting a failed sign-in");
}

// Clears the failures of this pair only. Those of the address remain, so one successful sign-in
// does not wipe out failures against other accounts.
void EtcdSignInLimiter::Succeeded(const std::string& email, const std::string& address) {
  local_.Succeeded(email, address);
  bool ok = counts_->Erase(KeyOf("failures", PairText(email, address)));
  ok = counts_->Add(KeyOf("signins", email), limits_.signin_window) == EtcdLimitCounts::Added::Counted && ok;
  Reached(ok, "counting a sign-in");
}

}  // namespace salvo::server
