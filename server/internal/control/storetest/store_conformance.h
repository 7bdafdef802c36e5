#pragma once

// The store contract as a test suite, run against every Store backend. A backend's test binary
// links this library and instantiates the suite once:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, StoreConformanceTest,
//                            testing::Values(StoreBackend{.name = "memory", .open = ...}),
//                            storetest::BackendName);

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/time.h"
#include "server/internal/control/model.h"
#include "server/internal/control/store.h"

namespace corvanlink::control::storetest {

struct StoreBackend {
  std::string name;
  // Opens a new, empty store; called once for every test.
  std::function<std::unique_ptr<Store>()> open;
};

std::string BackendName(const ::testing::TestParamInfo<StoreBackend>& info);
// Shows a backend by its name in test listings.
void PrintTo(const StoreBackend& backend, std::ostream* os);

class StoreConformanceTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override;

  Store& store() { return *store_; }
  const StoreBackend& backend() const { return GetParam(); }

  // A deterministic 32-byte key for the seed.
  static std::vector<uint8_t> Key(std::string_view seed);

  // A network ready for CreateNetwork: fresh ID, a join key of its own and the matching selector.
  Network NetworkSpec(std::string_view name, std::string_view cidr = "", int64_t limit = 0);
  // Creates NetworkSpec(...) and returns the stored network.
  Network MakeNetwork(std::string_view name, std::string_view cidr = "", int64_t limit = 0);

  // A device with its key from seed and its ID derived from the key.
  Device DeviceSpec(std::string_view name, std::string_view seed = "");
  // What the join route passes: state active, the given auto-connect, both times at.
  NetworkMembership MembershipSpec(const Network& network, bool auto_connect = true,
                                   Time at = T0());
  // Enrols and returns the result, failing the test when the store refuses.
  Enrollment Join(const Device& device, const Network& network, bool auto_connect = true,
                  Time at = T0());

  // The stored membership, read through NetworkMembers (which also shows blocked devices).
  std::optional<NetworkMembership> StoredMembership(const Network& network,
                                                    std::string_view device_id);

  // A fixed instant in UTC, and instants some seconds after it.
  static Time T0();
  static Time At(int64_t seconds);

  Context ctx_;

 private:
  std::unique_ptr<Store> store_;
};

}  // namespace corvanlink::control::storetest
