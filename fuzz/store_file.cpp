// The JSON store file as read at start-up. Decoding may repair virtual addresses, so the first
// encoding can differ from the input; from there on decoding and encoding are a fixed point.

#include "fuzz/fuzz_check.h"
#include "server/internal/filestore/state.h"

using corvanlink::filestore::State;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = State::Decode(corvanlink::fuzz::Text(data, size));
  if (!state.ok()) {
    return 0;
  }
  auto encoded = state->Encode();
  FUZZ_CHECK(encoded.ok());
  auto again = State::Decode(*encoded);
  FUZZ_CHECK(again.ok());
  auto reencoded = again->Encode();
  FUZZ_CHECK(reencoded.ok() && *reencoded == *encoded);

  // The reading operations the store serves from a decoded state.
  for (const auto& d : state->Devices()) {
    FUZZ_CHECK(state->DeviceByID(d.ID).ok());
    FUZZ_CHECK(state->DeviceByPublicKey(d.PublicKey).ok());
    // A blocked device is refused, not lost.
    FUZZ_CHECK(state->Endpoints(d.ID).ok() || d.Blocked());
    FUZZ_CHECK(state->NetworkMembershipsByDevice(d.ID).ok() || d.Blocked());
  }
  for (const auto& n : state->Networks()) {
    FUZZ_CHECK(state->NetworkByID(n.ID).ok());
    FUZZ_CHECK(state->NetworkByName(n.Name).ok());
    auto members = state->NetworkMembers(n.ID);
    FUZZ_CHECK(members.ok());
    for (const auto& m : *members) {
      (void)state->NetworkPeers(m.Device.ID, n.ID);
    }
  }
  return 0;
}
