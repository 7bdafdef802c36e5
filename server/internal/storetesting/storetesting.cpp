#include "server/internal/storetesting/storetesting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/testing/temp_dir.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/identity/identity.h"

namespace corvanlink::storetesting {
namespace {

namespace fs = std::filesystem;

// --- the crash scenario: a fixed network with a few members whose endpoints change ---

constexpr int kDevices = 6;

std::vector<uint8_t> key(std::string_view seed) {
  crypto::Digest d = crypto::Sha256Sum(crypto::AsBytes("crash test " + std::string(seed)));
  return std::vector<uint8_t>(d.begin(), d.end());
}

Time at(int64_t seconds) {
  return Time::Date(2026, 3, 1, 12, 0, 0, 0).Add(Duration::Seconds(seconds));
}

control::Network networkSpec() {
  control::Network n;
  n.ID = "crashcrashcrashcrashcrashcrashcrashcrashcra";
  n.Name = "crash";
  n.JoinProofPublicKey = key("network");
  n.JoinProofSelector = *control::NetworkJoinProofSelector(n.Name, n.JoinProofPublicKey);
  n.CreatedAt = at(0);
  n.UpdatedAt = at(0);
  return n;
}

control::Device deviceSpec(int i) {
  control::Device d;
  d.Name = "d" + std::to_string(i);
  d.PublicKey = key(d.Name);
  d.ID = *identity::DeriveDeviceID(d.PublicKey);
  d.CreatedAt = at(0);
  d.LastSeenAt = at(0);
  return d;
}

// Change number step: the endpoint list of one device becomes one endpoint naming the step.
Status applyStep(control::Store& store, int64_t step) {
  control::Endpoint e{"192.0.2.1:" + std::to_string(step), "reported", at(step)};
  return store.ReplaceEndpoints(Context(), deviceSpec(static_cast<int>(step % kDevices)).ID, {e});
}

void setUpStore(const StoreOpener& open, const std::string& path) {
  auto store = open(path);
  ASSERT_TRUE(store) << store.error().message();
  Context ctx;
  control::Network n = networkSpec();
  ASSERT_TRUE((*store)->CreateNetwork(ctx, n));
  for (int i = 0; i < kDevices; ++i) {
    control::NetworkMembership m;
    m.NetworkID = n.ID;
    m.AutoConnect = true;
    auto e = (*store)->EnrollNetworkDevice(ctx, deviceSpec(i), m);
    ASSERT_TRUE(e) << e.error().message();
  }
}

// Opens the store and returns how many steps it holds, checking that they are exactly steps
// 0 to that number minus one: each device's endpoint is its last step below the number.
std::optional<int64_t> storedSteps(const StoreOpener& open, const std::string& path) {
  auto store = open(path);
  if (!store) {
    ADD_FAILURE() << "open after kill: " << store.error().message();
    return std::nullopt;
  }
  auto members = (*store)->NetworkMembers(Context(), networkSpec().ID);
  if (!members) {
    ADD_FAILURE() << "members after kill: " << members.error().message();
    return std::nullopt;
  }
  if (members->size() != kDevices) {
    ADD_FAILURE() << "members after kill: " << members->size();
    return std::nullopt;
  }
  std::vector<int64_t> last(kDevices, -1);
  int64_t held = 0;
  for (const control::NetworkPeer& p : *members) {
    int d = std::stoi(p.Device.Name.substr(1));
    if (p.Endpoints.size() > 1) {
      ADD_FAILURE() << p.Device.Name << " has " << p.Endpoints.size() << " endpoints";
      return std::nullopt;
    }
    if (p.Endpoints.size() == 1) {
      last[d] = std::stoll(p.Endpoints[0].Addr.substr(p.Endpoints[0].Addr.find(':') + 1));
      held = std::max(held, last[d] + 1);
    }
  }
  for (int d = 0; d < kDevices; ++d) {
    int64_t want = held - 1 - ((held - 1 - d) % kDevices + kDevices) % kDevices;
    if (want < 0) {
      want = -1;
    }
    if (last[d] != want) {
      ADD_FAILURE() << "device " << d << " holds step " << last[d] << ", want " << want << " of "
                    << held << " steps";
      return std::nullopt;
    }
  }
  return held;
}

[[noreturn]] void runWriter(const StoreOpener& open, const std::string& path, int64_t first,
                            int report_fd) {
  auto store = open(path);
  if (!store) {
    ::_exit(3);
  }
  for (int64_t step = first;; ++step) {
    if (!applyStep(**store, step)) {
      ::_exit(4);
    }
    if (::write(report_fd, &step, sizeof step) != sizeof step) {
      ::_exit(5);
    }
  }
}

// The last step the writer reported, or -1.
int64_t lastReported(int fd, int64_t before) {
  int64_t last = before;
  int64_t step = 0;
  while (::read(fd, &step, sizeof step) == sizeof step) {
    last = step;
  }
  return last;
}

}  // namespace

std::string TempPath(std::string_view name) {
  // Forked children end with _exit, so only this process removes the directory.
  static corvanlink::testing::TempDir dir;
  static std::atomic<int> counter{0};
  return (fs::path(dir.path()) / (std::to_string(counter++) + "-" + std::string(name))).string();
}

std::string& LastStorePath() {
  static std::string path;
  return path;
}

void RunKilledWriters(const StoreOpener& open, const std::string& path, int kills) {
  setUpStore(open, path);
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // The first round measures how long a writer takes to open the store and save a few changes;
  // later kills fall anywhere in that span, so they land inside opening, writing and syncing
  // alike whatever this backend and disk cost.
  constexpr int64_t kCalibrationSteps = 3;
  std::chrono::microseconds span{0};
  int64_t held = 0;
  for (int round = 0; round < kills; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      runWriter(open, path, held, fds[1]);
    }
    ::close(fds[1]);
    int64_t reported = held - 1;
    if (round == 0) {
      for (int64_t n = 0; n < kCalibrationSteps; ++n) {
        ASSERT_EQ(::read(fds[0], &reported, sizeof reported),
                  static_cast<ssize_t>(sizeof reported));
      }
      span = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - started);
    } else {
      std::uniform_int_distribution<int64_t> delay(0, span.count());
      std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reported = lastReported(fds[0], reported);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "writer ended by itself with status " << status;
    auto now = storedSteps(open, path);
    ASSERT_TRUE(now.has_value()) << "round " << round;
    // Nothing reported as saved is lost; at most the one change in flight is there unreported.
    ASSERT_GE(*now, reported + 1) << "round " << round;
    ASSERT_LE(*now, reported + 2) << "round " << round;
    // The span follows the writer's speed, which changes on a busy machine: it grows after a
    // round that saved nothing and shrinks after one that did, so that about half the kills
    // reach the writes.
    // The microsecond added keeps a tiny span from being stuck by the rounding.
    span = *now == held ? span * 5 / 4 + std::chrono::microseconds(1) : span * 4 / 5;
    held = *now;
  }
  // The loop must have exercised the writes, not only the opening.
  EXPECT_GT(held, kills / 4);
}

}  // namespace corvanlink::storetesting
