#pragma once

// The membership ticket cache: tickets by issue second, so that many answers with one issue time
// share one signature per membership.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "platform/result.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace corvanlink::httpapi {

struct membershipTicketCacheKey {
  std::string networkID{};
  std::string deviceID{};
  std::string devicePublicKey{};  // base64url
  std::string virtualIP{};
  std::string policyRevision{};

  friend bool operator==(const membershipTicketCacheKey&,
                         const membershipTicketCacheKey&) = default;
};

class membershipTicketCache {
 public:
  // Sized for a fleet of 100 000 devices whose every membership is listed within one ticket
  // epoch; entries are made only as tickets are asked for and dropped as their second ages out.
  static constexpr size_t kMaxEntries = size_t{1} << 18;

  using issueFunc = std::function<Result<std::string>()>;

  // keep_seconds: how many seconds before the latest issue second asked for an issue second's
  // tickets are still kept and shared; 0 keeps only the latest second's.
  explicit membershipTicketCache(int64_t keep_seconds = 0, size_t max_entries = kMaxEntries)
      : keep_seconds_(keep_seconds), max_entries_(max_entries) {}

  // The cached ticket of the key for the second of issued_at, or the result of issue (cached when
  // it succeeded). Issue times older than the kept seconds, and misses once the cache is full, are
  // issued without caching.
  Result<std::string> loadOrIssue(Time issued_at, const issueFunc& issue,
                                  const membershipTicketCacheKey& key) EXCLUDES(mu_);

  size_t size() EXCLUDES(mu_);

 private:
  struct keyHash {
    size_t operator()(const membershipTicketCacheKey& k) const;
  };
  using secondEntries = std::unordered_map<membershipTicketCacheKey, std::string, keyHash>;

  const int64_t keep_seconds_;
  const size_t max_entries_;
  Mutex mu_;
  bool initialized_ GUARDED_BY(mu_) = false;
  int64_t latest_ GUARDED_BY(mu_) = 0;
  // By issue second, oldest first.
  std::map<int64_t, secondEntries> by_second_ GUARDED_BY(mu_);
  size_t entries_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvanlink::httpapi
