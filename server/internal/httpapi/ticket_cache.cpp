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
    if (!initialized_ || second > latest_) {
      initialized_ = true;
      latest_ = second;
      // Seconds past keeping go as a whole: memory follows the tickets asked for lately.
      while (!by_second_.empty() && by_second_.begin()->first < latest_ - keep_seconds_) {
        entries_ -= by_second_.begin()->second.size();
        by_second_.erase(by_second_.begin());
      }
    }
    if (second >= latest_ - keep_seconds_) {
      secondEntries& at = by_second_[second];
      if (auto it = at.find(key); it != at.end()) {
        return it->second;
      }
      if (entries_ < max_entries_) {
        // Signing under the mutex: concurrent misses of one key sign once.
        Result<std::string> ticket = issue();
        if (ticket.ok()) {
          at.emplace(key, *ticket);
          ++entries_;
        }
        return ticket;
      }
    }
  }
  // A second no longer kept, or a full cache: sign without caching.
  return issue();
}

size_t membershipTicketCache::size() {
  MutexLock lock(mu_);
  return entries_;
}

}  // namespace corvanlink::httpapi
