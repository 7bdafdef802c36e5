#include "server/internal/httpapi/ticket_cache.h"

namespace corvanlink::httpapi {

size_t membershipTicketCache::keyHash::operator()(const membershipTicketCacheKey& k) const {
  std::hash<std::string> h;
  size_t out = h(k.networkID);
  for (const std::string* s : {&k.deviceID, &k.devicePublicKey, &k.virtualIP, &k.policyRevision}) {
    out = out * 31 + h(*s);
  }
  return out;
}

Result<std::string> membershipTicketCache::loadOrIssue(Time issued_at, const issueFunc& issue,
                                                       const membershipTicketCacheKey& key) {
  const int64_t second = issued_at.Unix();
  {
    MutexLock lock(mu_);
    if (!initialized_ || second > issuedAt_) {
      initialized_ = true;
      issuedAt_ = second;
      entries_.clear();
    }
    if (second == issuedAt_) {
      if (auto it = entries_.find(key); it != entries_.end()) {
        return it->second;
      }
      if (entries_.size() < kMaxEntries) {
        // Signing under the mutex: concurrent misses of one key sign once.
        Result<std::string> ticket = issue();
        if (ticket.ok()) {
          entries_.emplace(key, *ticket);
        }
        return ticket;
      }
    }
  }
  // An earlier second than the cache holds, or a full cache: sign without caching.
  return issue();
}

size_t membershipTicketCache::size() {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace corvanlink::httpapi
