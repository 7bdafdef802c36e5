// The JSON store file as read at start-up. Decoding may repair virtual addresses, so the first
// encoding can differ from the input; from there on decoding and encoding are a fixed point.

#include "fuzz/fuzz_check.h"
#include "server/internal/control/memory_store.h"
#include "server/internal/filestore/codec.h"

using corvanlink::Context;
using corvanlink::control::MemoryStore;
using corvanlink::filestore::DecodeStoreFile;
using corvanlink::filestore::EncodeStoreFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto records = DecodeStoreFile(corvanlink::fuzz::Text(data, size));
  if (!records.ok()) {
    return 0;
  }
  auto encoded = EncodeStoreFile(*records);
  FUZZ_CHECK(encoded.ok());
  auto again = DecodeStoreFile(*encoded);
  FUZZ_CHECK(again.ok());
  auto reencoded = EncodeStoreFile(*again);
  FUZZ_CHECK(reencoded.ok() && *reencoded == *encoded);

  // The reading operations the store serves from decoded records.
  MemoryStore store(std::move(*records));
  Context ctx;
  auto devices = store.Devices(ctx);
  FUZZ_CHECK(devices.ok());
  for (const auto& d : *devices) {
    FUZZ_CHECK(store.DeviceByID(ctx, d.ID).ok());
    FUZZ_CHECK(store.DeviceByPublicKey(ctx, d.PublicKey).ok());
    // A blocked device is refused, not lost.
    FUZZ_CHECK(store.Endpoints(ctx, d.ID).ok() || d.Blocked());
    FUZZ_CHECK(store.NetworkMembershipsByDevice(ctx, d.ID).ok() || d.Blocked());
  }
  auto networks = store.Networks(ctx);
  FUZZ_CHECK(networks.ok());
  for (const auto& n : *networks) {
    FUZZ_CHECK(store.NetworkByID(ctx, n.ID).ok());
    FUZZ_CHECK(store.NetworkByName(ctx, n.Name).ok());
    auto members = store.NetworkMembers(ctx, n.ID);
    FUZZ_CHECK(members.ok());
    for (const auto& m : *members) {
      (void)store.NetworkPeers(ctx, m.Device.ID, n.ID);
    }
  }
  return 0;
}
