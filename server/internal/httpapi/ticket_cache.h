#pragma once

// The membership ticket cache: the tickets signed within one Unix second, so that many listings
// in that second share one signature per membership.

#include <cstdint>
#include <functional>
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
  static constexpr size_t kMaxEntries = 1020;

  using issueFunc = std::function<Result<std::string>()>;

  // The cached ticket of the key for the second of issued_at, or the result of issue (cached when
  // it succeeded). Issue times of an earlier second than the cache's, and misses once the cache
  // is full, are issued without caching.
  Result<std::string> loadOrIssue(Time issued_at, const issueFunc& issue,
                                  const membershipTicketCacheKey& key) EXCLUDES(mu_);

  size_t size() EXCLUDES(mu_);

 private:
  struct keyHash {
    size_t operator()(const membershipTicketCacheKey& k) const;
  };

  Mutex mu_;
  bool initialized_ GUARDED_BY(mu_) = false;
  int64_t issuedAt_ GUARDED_BY(mu_) = 0;
  std::unordered_map<membershipTicketCacheKey, std::string, keyHash> entries_ GUARDED_BY(mu_);
};

}  // namespace corvanlink::httpapi
