#pragma once

// PresenceWriter: due presence times (last-seen times, and the times of endpoint lists reported
// again unchanged) gathered in memory and written together, one store transaction per flush, so
// that the store's commit rate does not grow with the fleet. Times are soft state: until a flush
// has written them, Overlay shows them on records read from the store.

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/duration.h"
#include "platform/log.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/control/store.h"

namespace corvanlink::control {

// How late a presence time may reach the store, and so what a crash loses at most. At 100 000
// devices this is about 3 300 updates per commit, which SQLite writes in a few milliseconds.
inline constexpr Duration kPresenceFlushInterval = Duration::Milliseconds(250);

class PresenceWriter {
 public:
  // store and logger are not owned and must outlive the writer; logger may be null (nothing is
  // logged). now times the failure log lines.
  PresenceWriter(Store* store, const log::Logger* logger, Clock now = SystemClock());
  // Stops the background flushes (see Stop).
  ~PresenceWriter();

  PresenceWriter(const PresenceWriter&) = delete;
  PresenceWriter& operator=(const PresenceWriter&) = delete;

  // Queues a time; a record keeps only its latest pending time.
  void DeviceSeen(std::string_view device_id, Time at);
  void MembershipSeen(std::string_view network_id, std::string_view device_id, Time at);
  // The UpdatedAt of each of the device's endpoints, found by address and source.
  void EndpointsSeen(std::string_view device_id, const std::vector<Endpoint>& endpoints);

  // The records as they will be once the pending times are written: a pending time later than
  // the record's replaces it. Blocked devices and memberships keep theirs, as the write would.
  void Overlay(Device& d) const;
  void Overlay(NetworkMembership& m) const;
  void Overlay(std::string_view device_id, std::vector<Endpoint>& endpoints) const;
  void Overlay(NetworkPeer& p) const;

  // Writes what is pending in one WritePresence. The times stay visible to Overlay until the
  // store has them. On failure they are kept for the next flush (merged with newer ones, so at
  // most one per record waits) and the failure is logged at most once a minute.
  Status Flush(const Context& ctx) EXCLUDES(mu_);

  // Flushes every interval on a thread of its own until Stop.
  void Start(Duration interval = kPresenceFlushInterval);
  // Ends the background flushes, then flushes what is pending; safe to call more than once.
  Status Stop();

  // How many records have a pending time.
  size_t Pending() const EXCLUDES(mu_);

 private:
  using pendingMap = std::unordered_map<std::string, PresenceUpdate>;

  // The record's key: for memberships a is the network ID, for endpoints a and b are the address
  // and the source.
  static std::string keyOf(PresenceUpdate::Record of, std::string_view device_id,
                           std::string_view a = {}, std::string_view b = {});
  static std::string keyOf(const PresenceUpdate& u);
  void queue(PresenceUpdate u) EXCLUDES(mu_);
  // The latest pending or in-flight time of the record with key, if later than stored.
  void raiseLocked(const std::string& key, Time& stored) const REQUIRES(mu_);
  void logFailureLocked(const Error& err, size_t updates) REQUIRES(flush_mu_);

  Store* store_;
  const log::Logger* logger_;
  Clock now_;

  mutable Mutex mu_;
  pendingMap pending_ GUARDED_BY(mu_);
  // Taken by the flush that is writing them; still shown by Overlay.
  pendingMap flushing_ GUARDED_BY(mu_);

  // One flush at a time.
  Mutex flush_mu_;
  int64_t failures_ GUARDED_BY(flush_mu_) = 0;  // failed flushes not yet logged
  Time lastFailureLog_ GUARDED_BY(flush_mu_);

  // The background flushes.
  Mutex loop_mu_;
  CondVar loop_cv_;
  bool stopping_ GUARDED_BY(loop_mu_) = false;
  std::thread loop_ GUARDED_BY(loop_mu_);
};

}  // namespace corvanlink::control
