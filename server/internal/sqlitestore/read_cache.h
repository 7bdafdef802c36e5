#pragma once

// ReadCache: the records the store read last, so that a device's poll, which reads the same few
// records every time, runs no query while nothing changed. It holds only records that were found
// and valid. The store empties it when another connection has committed (the database's data
// version moved) and makes it forget what its own writes change. It has no lock of its own: the
// store's connection mutex guards it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/internal/control/model.h"

namespace corvanlink::sqlitestore {

class ReadCache {
 public:
  // Records of one kind by their lookup key. Beyond kMaxEntries it starts over empty: a store far
  // larger than the working set costs re-reads, never unbounded memory.
  template <typename T>
  class Table {
   public:
    static constexpr size_t kMaxEntries = 1 << 16;

    const T* Find(std::string_view key) const {
      auto it = entries_.find(key);
      return it == entries_.end() ? nullptr : &it->second;
    }
    void Put(std::string_view key, const T& value) {
      if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) {
        entries_.clear();
      }
      entries_.insert_or_assign(std::string(key), value);
    }
    void Erase(std::string_view key) {
      if (auto it = entries_.find(key); it != entries_.end()) {
        entries_.erase(it);
      }
    }
    void Clear() { entries_.clear(); }
    size_t Size() const { return entries_.size(); }

   private:
    struct keyHash {
      using is_transparent = void;
      size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_map<std::string, T, keyHash, std::equal_to<>> entries_;
  };

  // Empties the cache when data_version is not the version it was filled under.
  void Sync(int64_t data_version);
  void Clear();

  // The key of a membership lookup; unambiguous whatever the two identifiers hold.
  static std::string MembershipKey(std::string_view network_id, std::string_view device_id);

  Table<control::Device> devices;                 // by device ID
  Table<control::Network> networks;               // by network ID
  Table<control::NetworkMembership> memberships;  // by MembershipKey
  Table<uint64_t> revisions;                      // by network ID

 private:
  std::optional<int64_t> version_;
};

}  // namespace corvanlink::sqlitestore
