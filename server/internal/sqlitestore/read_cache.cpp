/*
 * Clears all four cached maps whenever Sync is given a data version different from the last one it
 * saw.
 */
#include "server/internal/sqlitestore/read_cache.h"

namespace corvanlink::sqlitestore {

void ReadCache::Sync(int64_t data_version) {
  if (version_ != data_version) {
    Clear();
    version_ = data_version;
  }
}

void ReadCache::Clear() {
  devices.Clear();
  networks.Clear();
  memberships.Clear();
  revisions.Clear();
}

// The length prefix keeps pairs apart: ("ab","c") gives "2:abc", while ("a","bc") gives "1:abc".
std::string ReadCache::MembershipKey(std::string_view network_id, std::string_view device_id) {
  std::string key = std::to_string(network_id.size());
  key.reserve(key.size() + 1 + network_id.size() + device_id.size());
  key.push_back(':');
  key.append(network_id);
  key.append(device_id);
  return key;
}

}  // namespace corvanlink::sqlitestore
