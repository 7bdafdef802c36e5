/*
 * Gathers presence times in memory, one entry per record key holding its latest time, and writes
 * them in batches through Store::WritePresence. Flush moves pending_ into flushing_ under mu_ and
 * writes outside it. It then clears flushing_, or merges it back on failure, so Overlay, which
 * reads both maps, shows every time the store may still lack. flush_mu_ lets one flush run at a
 * time; Start's thread flushes each interval until Stop joins it and flushes once more.
 */
#include "server/internal/control/presence_writer.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

namespace corvanlink::control {
namespace {

// Failed flushes are logged at most this often: a store that stays down would otherwise log
// four lines a second.
constexpr Duration kFailureLogInterval = Duration::Seconds(60);

}  // namespace

PresenceWriter::PresenceWriter(Store* store, const log::Logger* logger, Clock now)
    : store_(store), logger_(logger), now_(std::move(now)) {}

PresenceWriter::~PresenceWriter() { (void)Stop(); }

std::string PresenceWriter::keyOf(PresenceUpdate::Record of, std::string_view device_id,
                                  std::string_view a, std::string_view b) {
  // Identifiers, addresses and sources hold no NUL byte.
  std::string key(1, static_cast<char>(of));
  // 3 covers the kind byte and the two NUL separators; device "d1" alone gives five bytes: kind,
  // 'd', '1', NUL, NUL.
  key.reserve(3 + device_id.size() + a.size() + b.size());
  key += device_id;
  // The separators keep ("ab", "c") and ("a", "bc") apart.
  key += '\0';
  key += a;
  key += '\0';
  key += b;
  return key;
}

std::string PresenceWriter::keyOf(const PresenceUpdate& u) {
  switch (u.Of) {
    case PresenceUpdate::Record::kDevice:
      return keyOf(u.Of, u.DeviceID);
    case PresenceUpdate::Record::kMembership:
      return keyOf(u.Of, u.DeviceID, u.NetworkID);
    case PresenceUpdate::Record::kEndpoint:
      break;
  }
  return keyOf(u.Of, u.DeviceID, u.Addr, u.Source);
}

void PresenceWriter::queue(PresenceUpdate u) {
  std::string key = keyOf(u);
  MutexLock lock(mu_);
  // A repeat for the same record only moves At forward; an older or equal time is dropped.
  auto [it, added] = pending_.try_emplace(std::move(key), u);
  if (!added && it->second.At.Before(u.At)) {
    it->second.At = u.At;
  }
}

void PresenceWriter::DeviceSeen(std::string_view device_id, Time at) {
  queue({.Of = PresenceUpdate::Record::kDevice, .DeviceID = std::string(device_id), .At = at});
}

void PresenceWriter::MembershipSeen(std::string_view network_id, std::string_view device_id,
                                    Time at) {
  queue({.Of = PresenceUpdate::Record::kMembership,
         .DeviceID = std::string(device_id),
         .NetworkID = std::string(network_id),
         .At = at});
}

void PresenceWriter::EndpointsSeen(std::string_view device_id,
                                   const std::vector<Endpoint>& endpoints) {
  for (const Endpoint& e : endpoints) {
    queue({.Of = PresenceUpdate::Record::kEndpoint,
           .DeviceID = std::string(device_id),
           .Addr = e.Addr,
           .Source = e.Source,
           .At = e.UpdatedAt});
  }
}

void PresenceWriter::raiseLocked(const std::string& key, Time& stored) const {
  // Both maps are checked, so a time taken by an in-flight flush stays visible until that flush
  // ends; the later of the two wins.
  for (const pendingMap* m : {&pending_, &flushing_}) {
    if (auto it = m->find(key); it != m->end() && stored.Before(it->second.At)) {
      stored = it->second.At.UTC();
    }
  }
}

void PresenceWriter::Overlay(Device& d) const {
  // Skipped as ApplyPresenceUpdate skips blocked devices, so the overlay never shows a time the
  // write would not store.
  if (d.Blocked()) {
    return;
  }
  const std::string key = keyOf(PresenceUpdate::Record::kDevice, d.ID);
  MutexLock lock(mu_);
  raiseLocked(key, d.LastSeenAt);
}

void PresenceWriter::Overlay(NetworkMembership& m) const {
  if (m.State == kMembershipStateBlocked) {
    return;
  }
  const std::string key = keyOf(PresenceUpdate::Record::kMembership, m.DeviceID, m.NetworkID);
  MutexLock lock(mu_);
  raiseLocked(key, m.LastSeenAt);
}

void PresenceWriter::Overlay(std::string_view device_id, std::vector<Endpoint>& endpoints) const {
  for (Endpoint& e : endpoints) {
    const std::string key = keyOf(PresenceUpdate::Record::kEndpoint, device_id, e.Addr, e.Source);
    MutexLock lock(mu_);
    raiseLocked(key, e.UpdatedAt);
  }
}

void PresenceWriter::Overlay(NetworkPeer& p) const {
  Overlay(p.Device);
  Overlay(p.Membership);
  Overlay(p.Device.ID, p.Endpoints);
}

Status PresenceWriter::Flush(const Context& ctx) {
  // Held for the whole flush, so a concurrent Flush waits instead of swapping flushing_ while this
  // batch is in flight.
  MutexLock flushing(flush_mu_);
  std::vector<PresenceUpdate> updates;
  {
    MutexLock lock(mu_);
    // flushing_ is empty here, as every flush clears it, so pending_ starts empty and new
    // sightings queue afresh during the write.
    flushing_.swap(pending_);
    updates.reserve(flushing_.size());
    for (const auto& [key, u] : flushing_) {
      updates.push_back(u);
    }
  }
  if (updates.empty()) {
    return OkStatus();
  }
  // In the order of the stores' keys (memberships by network, then device): the transaction
  // then walks each index once instead of jumping across it for every update.
  std::sort(updates.begin(), updates.end(), [](const PresenceUpdate& a, const PresenceUpdate& b) {
    return std::tie(a.Of, a.NetworkID, a.DeviceID, a.Addr, a.Source) <
           std::tie(b.Of, b.NetworkID, b.DeviceID, b.Addr, b.Source);
  });
  // Called without mu_, so queue and Overlay are not held up by the store transaction.
  Status st = store_->WritePresence(ctx, updates);
  {
    MutexLock lock(mu_);
    if (!st.ok()) {
      // Kept for the next flush: a store that is busy for a while (a backup, another process's
      // long transaction) loses no presence, and what waits is one entry per record at most.
      for (const auto& [key, u] : flushing_) {
        // A newer time queued during the write wins; otherwise the failed one goes back.
        auto [it, added] = pending_.try_emplace(key, u);
        if (!added && it->second.At.Before(u.At)) {
          it->second.At = u.At;
        }
      }
    }
    // On success the store now holds these times, so Overlay no longer needs them.
    flushing_.clear();
  }
  if (!st.ok()) {
    logFailureLocked(st.error(), updates.size());
  }
  return st;
}

void PresenceWriter::logFailureLocked(const Error& err, size_t updates) {
  ++failures_;
  const Time now = now_();
  if (logger_ == nullptr ||
      (!lastFailureLog_.IsZero() && now.Sub(lastFailureLog_) < kFailureLogInterval)) {
    return;
  }
  logger_->Error(
      "presence flush failed",
      {{"error", err}, {"updates", static_cast<uint64_t>(updates)}, {"failures", failures_}});
  failures_ = 0;
  lastFailureLog_ = now;
}

void PresenceWriter::Start(Duration interval) {
  MutexLock lock(loop_mu_);
  // A running loop or an earlier Stop makes Start do nothing, so a stopped writer cannot restart.
  if (loop_.joinable() || stopping_) {
    return;
  }
  loop_ = std::thread([this, interval] {
    MutexLock waiting(loop_mu_);
    for (;;) {
      const auto due =
          std::chrono::steady_clock::now() + std::chrono::nanoseconds(interval.count());
      // Waits until stopping_ is set or WaitUntil returns false; Stop sets stopping_ under
      // loop_mu_ before notifying, so its wakeup is not lost.
      while (!stopping_ && loop_cv_.WaitUntil(loop_mu_, due)) {
      }
      if (stopping_) {
        return;
      }
      // loop_mu_ is released during the flush so Stop can set stopping_ without waiting for the
      // store.
      waiting.Unlock();
      (void)Flush(Context());
      waiting.Lock();
    }
  });
}

Status PresenceWriter::Stop() {
  std::thread loop;
  {
    MutexLock lock(loop_mu_);
    stopping_ = true;
    loop = std::move(loop_);
  }
  loop_cv_.NotifyAll();
  if (loop.joinable()) {
    loop.join();
  }
  // Runs after the loop has exited, so this last flush catches anything queued since the final
  // background flush.
  return Flush(Context());
}

size_t PresenceWriter::Pending() const {
  MutexLock lock(mu_);
  return pending_.size() + flushing_.size();
}

}  // namespace corvanlink::control
