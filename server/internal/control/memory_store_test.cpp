/*
 * Runs the shared store conformance suite against MemoryStore, opening it through NewMemoryStore,
 * and adds a table test of the identity checks CreateDevice applies before storing.
 */
#include "server/internal/control/memory_store.h"

#include <gtest/gtest.h>

#include "server/internal/control/errors.h"
#include "server/internal/control/storetest/store_conformance.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::control {
namespace {

using storetest::StoreBackend;
using storetest::StoreConformanceTest;

INSTANTIATE_TEST_SUITE_P(Memory, StoreConformanceTest,
                         testing::Values(StoreBackend{
                             .name = "memory",
                             .open = [] { return std::unique_ptr<Store>(NewMemoryStore()); },
                         }),
                         storetest::BackendName);

// CreateDevice keeps the identity rules: the identifier is the one derived from the key.
TEST(MemoryStoreTest, CreateDeviceRefusesMismatchedIdentity) {
  auto store = NewMemoryStore();
  Context ctx;
  Device d;
  d.PublicKey = std::vector<uint8_t>(32, 1);
  // The identifier derived from this 32-byte key is the only one the store accepts with it.
  d.ID = *identity::DeriveDeviceID(d.PublicKey);
  Device wrong_id = d;
  wrong_id.ID = *identity::DeriveDeviceID(std::vector<uint8_t>(32, 2));
  Device short_key = d;
  // The key is now 31 bytes while the ID still belongs to the full key; the expected error is the
  // key's own, so the key check is the one that decides.
  short_key.PublicKey.pop_back();
  struct Case {
    std::string name;
    Device device;
    const Error* err;
  } cases[] = {
      {"identifier of another key", wrong_id, &identity::ErrInvalidDeviceID},
      {"short key", short_key, &identity::ErrInvalidPublicKey},
      {"valid", d, nullptr},
      {"same device again", d, &ErrForbidden},
  };
  // The cases run in order against one store: "same device again" is refused with ErrForbidden
  // only because "valid" stored d just before it.
  for (const auto& c : cases) {
    auto r = store->CreateDevice(ctx, c.device);
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << c.name;
    } else {
      // ASSERT rather than EXPECT, so r.error() is never read from a successful result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(errors::Is(r.error(), *c.err)) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvanlink::control
