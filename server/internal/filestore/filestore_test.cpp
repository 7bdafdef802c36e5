/*
 * Tests the JSON file store: the shared conformance suite runs on it through an unsynced file
 * system, and file-specific tests check what lands on disk. FileStoreTest reuses the suite's
 * fixture and store, finds the file that store writes through LastStorePath, and opens second
 * stores on the same file to act as other processes. Other tests inject failures, either through a
 * file system that fails one chosen step or through a file-size limit, and check that both the
 * state and the file are left untouched. FileLoadTest builds one valid document once, edits it in
 * many ways, and checks that opening each damaged version fails with its message and leaves the
 * file as it was.
 */
#include "server/internal/filestore/filestore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/base64url.h"
#include "platform/testing/temp_dir.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/storetest/store_conformance.h"
#include "server/internal/control/virtual_ipv4.h"
#include "server/internal/identity/identity.h"
#include "server/internal/storetesting/storetesting.h"

namespace corvanlink::filestore {
namespace {

namespace fs = std::filesystem;
using control::storetest::StoreBackend;
using control::storetest::StoreConformanceTest;

using TempDir = corvanlink::testing::TempDir;

std::string Read(const std::string& path) { return TempDir::Read(path); }

// Writes content at path, making the directories it needs.
void Write(const std::string& path, std::string_view content) {
  // create_directories does nothing when the parent already exists, so repeated writes into one
  // directory need no check.
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the content is on
  // disk before the caller reads or renames it.
  std::ofstream(path, std::ios::binary) << content;
}

// Whether r failed, with err.
template <typename R>
bool FailedWith(const R& r, const Error& err) {
  // A success never matches, so a call that wrongly succeeds fails the check instead of having its
  // error read.
  return !r.ok() && errors::Is(r.error(), err);
}

// Returns 0 when stat fails, as for a missing file; tests compare inodes to tell a file replaced
// by rename from one left in place.
uint64_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The contract does not depend on durability, so these tests skip the fsyncs, which would
// make every change cost milliseconds; the crash test keeps them.
class unsyncedFileSystem : public files::FileSystem {
 public:
  Status Fsync(const files::File&) override { return OkStatus(); }
  Status SyncDir(const std::string&) override { return OkStatus(); }
};

unsyncedFileSystem& Unsynced() {
  // A function-local static, so every backend and store opened with it shares one object that
  // outlives them all.
  static unsyncedFileSystem fs;
  return fs;
}

// The backend for both the conformance suite and FileStoreTest: the name json, a relative store
// path and the unsynced file system.
const StoreBackend kBackend =
    storetesting::BackendOf<Store>("json", "store/state.json", Unsynced());

// Runs every conformance test on the file store, named after the backend.
INSTANTIATE_TEST_SUITE_P(File, StoreConformanceTest, ::testing::Values(kBackend),
                         control::storetest::BackendName);

// What a saved store's directory holds: the file and the lock that writers take turns by, and
// no temporary file.
const std::vector<std::string> kSavedNames = {"state.json", "state.json.lock"};

// The file store's own behaviour, on the suite's fixture: the file it writes and reads.
class FileStoreTest : public StoreConformanceTest {
 protected:
  // The path of the store the fixture last opened, taken from the testing helper rather than from
  // the fixture.
  std::string path() const { return storetesting::LastStorePath(); }
  std::string dir() const { return fs::path(path()).parent_path().string(); }
  // Opens a fresh store on the same file with the default file system, so a test sees what was
  // actually saved rather than the fixture store's memory; on failure it records a non-fatal
  // failure and returns null.
  std::unique_ptr<Store> Reopen() {
    auto s = Store::Open(path());
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // Another process's store on the same file, as an admin command or a server opens it.
  std::unique_ptr<Store> OpenOther(bool for_server) {
    // The server flavour also creates a .serving file next to the store, which the restore test
    // shows makes LockForRestore refuse.
    auto s =
        for_server ? Store::OpenForServer(path(), Unsynced()) : Store::Open(path(), Unsynced());
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
};

// Runs the file-specific tests below on the same backend.
INSTANTIATE_TEST_SUITE_P(File, FileStoreTest, ::testing::Values(kBackend),
                         control::storetest::BackendName);

TEST_P(FileStoreTest, FileAppearsWithTheFirstChangeOnly) {
  // Reads and refused changes write nothing, so not even the directory exists yet.
  EXPECT_FALSE(fs::exists(dir()));
  ASSERT_TRUE(store().Devices(ctx_));
  EXPECT_FALSE(store().UpdateDeviceSeen(ctx_, "nobody", T0()));
  EXPECT_FALSE(fs::exists(dir()));

  // The first accepted change creates the directory, the file and its lock with owner-only modes.
  MakeNetwork("home");
  EXPECT_EQ(TempDir::Perm(path()), 0600u);
  EXPECT_EQ(TempDir::Perm(path() + ".lock"), 0600u);
  EXPECT_EQ(TempDir::Perm(dir()), 0700u);
  EXPECT_EQ(TempDir::Names(dir()), kSavedNames);
}

TEST_P(FileStoreTest, WritesTheExactDocument) {
  control::Network draft = NetworkSpec("office", "10.20.0.0/24");
  // A fixed ID so the expected text can spell it out.
  draft.ID = base64url::Encode(std::vector<uint8_t>(32, 0xF0));
  // Written as 13:00+01:00 rather than converted to UTC.
  draft.CreatedAt = T0().In(3600);  // kept with its offset
  control::Network net = store().CreateNetwork(ctx_, draft).value();
  control::Device a = DeviceSpec("laptop <&> \"x\" é");
  control::Device b = DeviceSpec("phone");
  control::NetworkMembership am = Join(a, net, true, At(1)).Membership;
  control::NetworkMembership bm = Join(b, net, false, At(2)).Membership;
  ASSERT_TRUE(store().ReplaceEndpoints(ctx_, a.ID,
                                       {{"198.51.100.7:9", "observed", At(3)},
                                        {"192.0.2.1:1", "reported", At(4).Add(Duration(500))}}));
  ASSERT_TRUE(store().BlockDevice(ctx_, b.ID, At(5)));

  // One device object as the writer indents it, with blockedAt only when the device is blocked.
  auto device = [](const control::Device& d, std::string_view name, std::string_view seen,
                   std::string_view blocked) {
    std::string out =
        "    {\n      \"id\": \"" + d.ID + "\",\n      \"name\": \"" + std::string(name) +
        "\",\n      \"publicKey\": \"" + base64url::Encode(d.PublicKey) +
        "\",\n      \"createdAt\": \"2026-03-01T12:00:00Z\",\n      \"lastSeenAt\": \"" +
        std::string(seen) + "\"";
    if (!blocked.empty()) {
      out += ",\n      \"blockedAt\": \"" + std::string(blocked) + "\"";
    }
    return out + "\n    }";
  };
  // Role is always member here, and joinedAt and lastSeenAt both equal the join time.
  auto membership = [&](const control::NetworkMembership& m, std::string_view state,
                        std::string_view auto_connect, std::string_view at) {
    return "    {\n      \"networkId\": \"" + net.ID + "\",\n      \"deviceId\": \"" + m.DeviceID +
           "\",\n      \"role\": \"member\",\n      \"state\": \"" + std::string(state) +
           "\",\n      \"autoConnect\": " + std::string(auto_connect) +
           ",\n      \"virtualIp\": \"" + m.VirtualIP + "\",\n      \"joinedAt\": \"" +
           std::string(at) + "\",\n      \"lastSeenAt\": \"" + std::string(at) + "\"\n    }";
  };
  std::string dev_a =
      device(a, "laptop \\u003c\\u0026\\u003e \\\"x\\\" é", "2026-03-01T12:00:01Z", "");
  std::string dev_b = device(b, "phone", "2026-03-01T12:00:02Z", "2026-03-01T12:00:05Z");
  std::string mem_a = membership(am, "active", "true", "2026-03-01T12:00:01Z");
  std::string mem_b = membership(bm, "blocked", "false", "2026-03-01T12:00:02Z");
  // Devices and memberships are written ordered by device ID, so the expected order depends on
  // which of the two IDs is smaller.
  bool a_first = a.ID < b.ID;
  // Top-level keys come in the order version, devices, endpoints, networks, memberships; endpoints
  // is an object keyed by device ID, and the network carries its default policy values.
  std::string want =
      "{\n  \"version\": 2,\n  \"devices\": [\n" + (a_first ? dev_a : dev_b) + ",\n" +
      (a_first ? dev_b : dev_a) + "\n  ],\n  \"endpoints\": {\n    \"" + a.ID +
      "\": [\n      {\n        \"addr\": \"198.51.100.7:9\",\n        \"source\": \"observed\",\n"
      "        \"updatedAt\": \"2026-03-01T12:00:03Z\"\n      },\n      {\n        \"addr\": "
      "\"192.0.2.1:1\",\n        \"source\": \"reported\",\n        \"updatedAt\": "
      "\"2026-03-01T12:00:04.0000005Z\"\n      }\n    ]\n  },\n  \"networks\": [\n    {\n"
      "      \"id\": \"" +
      net.ID + "\",\n      \"name\": \"office\",\n      \"joinProofSelector\": \"" +
      net.JoinProofSelector + "\",\n      \"joinProofPublicKey\": \"" +
      base64url::Encode(net.JoinProofPublicKey) +
      "\",\n      \"broadcastMode\": \"filtered\",\n      \"underlayIpMode\": \"ipv4-only\",\n"
      "      \"endpointTtlSeconds\": 45,\n      \"virtualIpv4Cidr\": \"10.20.0.0/24\",\n"
      "      \"memberLimit\": 254,\n      \"createdAt\": \"2026-03-01T13:00:00+01:00\",\n"
      "      \"updatedAt\": \"2026-03-01T12:00:00Z\"\n    }\n  ],\n  \"memberships\": [\n" +
      (a_first ? mem_a : mem_b) + ",\n" + (a_first ? mem_b : mem_a) + "\n  ]\n}\n";
  EXPECT_EQ(Read(path()), want);

  // What was written reads back as the same state, offsets included.
  auto reopened = Reopen();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(*reopened->NetworkByID(ctx_, net.ID), *store().NetworkByID(ctx_, net.ID));
  EXPECT_EQ(reopened->NetworkByID(ctx_, net.ID)->CreatedAt.OffsetSeconds(), 3600);
  // Memberships read back equal too, including states, auto-connect flags and addresses.
  EXPECT_EQ(*reopened->NetworkMembers(ctx_, net.ID), *store().NetworkMembers(ctx_, net.ID));

  // With everything gone, the document keeps only the version and a null device list.
  ASSERT_TRUE(store().DeleteNetwork(ctx_, net.ID));
  ASSERT_TRUE(store().UnblockDevice(ctx_, b.ID));
  EXPECT_EQ(Read(path()), "{\n  \"version\": 2,\n  \"devices\": null\n}\n");
}

// Every change whose checks pass rewrites the file, even one that changes nothing; a refused
// change leaves the file alone.
TEST_P(FileStoreTest, SavesEveryAcceptedChangeAndNoRefusedOne) {
  control::Network net = MakeNetwork("home");
  control::Device d = Join(DeviceSpec("dev"), net).Device;
  ASSERT_TRUE(store().BlockDevice(ctx_, d.ID, At(1)));

  // The inode tells a rewrite, a new file renamed into place, from no write at all.
  uint64_t before = Inode(path());
  std::string content = Read(path());
  // Three refused changes: presence of a blocked device, a network name with a space, and an
  // endpoint TTL of 9.
  EXPECT_FALSE(store().UpdateDeviceSeen(ctx_, d.ID, At(2)));
  EXPECT_FALSE(store().RenameNetwork(ctx_, net.ID, "no good", At(2)));
  EXPECT_FALSE(store().UpdateNetworkEndpointTTL(ctx_, net.ID, 9, At(2)));
  EXPECT_EQ(Inode(path()), before);
  EXPECT_EQ(Read(path()), content);

  // Accepted even though the saved document ends up identical: the file is still replaced with a
  // new inode, and no temporary file remains.
  ASSERT_TRUE(store().RenameNetwork(ctx_, net.ID, "HOME", At(3)));
  EXPECT_NE(Inode(path()), before);
  EXPECT_EQ(Read(path()), content);
  EXPECT_EQ(TempDir::Names(dir()), kSavedNames);
}

// Two processes on one file, the suite's store as the server and another as an admin command:
// a change by either is seen by the other's next read and is still there after the other's
// later changes.
TEST_P(FileStoreTest, ChangesOfAnotherStoreOnTheFileAreSeenAndKept) {
  control::Network net = MakeNetwork("home");
  control::Device stolen = Join(DeviceSpec("stolen"), net).Device;
  control::Device removed = Join(DeviceSpec("removed"), net).Device;
  ASSERT_FALSE(store().DeviceByID(ctx_, stolen.ID)->Blocked());

  // Opened without the server flag, as an admin command does.
  std::unique_ptr<Store> admin = OpenOther(false);
  ASSERT_TRUE(admin);
  // The fixture store has not read the file since this block.
  ASSERT_TRUE(admin->BlockDevice(ctx_, stolen.ID, At(1)));
  // A read, and a presence write built from the read before the block (refused, not saved over
  // it), both see the file as the admin command left it.
  EXPECT_TRUE(FailedWith(store().UpdateDeviceSeen(ctx_, stolen.ID, At(2)), control::ErrForbidden));
  EXPECT_TRUE(store().DeviceByID(ctx_, stolen.ID)->Blocked());

  // The admin's change is made without a read in between: the server's later changes must be
  // made to the file as it stands, and the admin's store must take them up in turn.
  ASSERT_TRUE(admin->DeleteNetworkMembership(ctx_, net.ID, removed.ID));
  // The join goes through the server's store after the admin's delete, so it must build on the
  // file as the admin left it.
  control::Device other = Join(DeviceSpec("other"), net).Device;
  ASSERT_TRUE(store().UpdateDeviceSeen(ctx_, other.ID, At(3)));
  // The admin store sees the server's presence write on its next read, without reopening.
  EXPECT_EQ(admin->DeviceByID(ctx_, other.ID)->LastSeenAt, At(3));
  ASSERT_TRUE(admin->RenameNetwork(ctx_, net.ID, "office", At(4)));

  std::unique_ptr<Store> reopened = Reopen();
  // Checked both in the server's store and in a fresh one from disk, so the result is neither only
  // in memory nor only on disk.
  for (control::Store* s : {&store(), static_cast<control::Store*>(reopened.get())}) {
    EXPECT_TRUE(s->DeviceByID(ctx_, stolen.ID)->Blocked());
    EXPECT_TRUE(FailedWith(s->NetworkMembership(ctx_, net.ID, removed.ID), control::ErrNotFound));
    EXPECT_EQ(s->DeviceByID(ctx_, other.ID)->LastSeenAt, At(3));
    EXPECT_EQ(s->NetworkByID(ctx_, net.ID)->Name, "office");
  }
}

// Changes from two stores on one file at the same time, on several threads each: every one is
// in the file afterwards, none saved over another.
TEST_P(FileStoreTest, ConcurrentChangesFromTwoStoresAreAllKept) {
  std::unique_ptr<Store> other = OpenOther(false);
  ASSERT_TRUE(other);
  constexpr int kThreads = 4;
  constexpr int kChangesEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Even threads use the fixture store and odd ones the other, so two stores each have two
    // threads writing at once.
    control::Store& s = t % 2 == 0 ? store() : *other;
    threads.emplace_back([this, &s, t] {
      for (int i = 0; i < kChangesEach; ++i) {
        // Unique per thread and step, so no create is refused as a duplicate name.
        std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(s.CreateNetwork(ctx_, NetworkSpec(name))) << name;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // 4 threads × 20 creates = 80 networks; a save built on a stale read would lose some of them.
  EXPECT_EQ(Reopen()->Networks(ctx_)->size(), size_t{kThreads} * kChangesEach);
  EXPECT_EQ(store().Networks(ctx_)->size(), size_t{kThreads} * kChangesEach);
}

// A file that another process replaced with something this store cannot take up: every
// operation fails with the reason, the file stays as it is, and the store works again once a
// good file is back.
TEST_P(FileStoreTest, UnreadableFileOnRereadFailsEveryOperation) {
  control::Network net = MakeNetwork("home");
  const std::string good = Read(path());
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: the file removed
    std::string want;
  };
  const Case cases[] = {
      {"malformed", "{\"version\": 2, \"devices\": [", ""},
      {"trailing", good + "{}", "unexpected trailing json"},
      {"version", "{\"version\": 3}\n", "unsupported store version"},
      {"removed", std::nullopt, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written beside the file and renamed over it, as another process's save would replace it.
    std::string replaced = path() + ".new";
    if (c.content) {
      Write(replaced, *c.content);
      fs::rename(replaced, path());
    } else {
      fs::remove(path());
    }
    // The store notices the replaced or missing file on its next operation rather than serving its
    // cached state.
    auto read = store().NetworkByID(ctx_, net.ID);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(c.want), std::string::npos) << read.error().message();
    // A change fails with the very same message and writes nothing, so the store never saves its
    // older state over the bad file.
    auto renamed = store().RenameNetwork(ctx_, net.ID, "work", At(1));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message(), read.error().message());
    EXPECT_EQ(fs::exists(path()), c.content.has_value());
    if (c.content) {
      EXPECT_EQ(Read(path()), *c.content);
    }

    // Putting the good text back makes the same store work again without reopening.
    Write(replaced, good);
    fs::rename(replaced, path());
    EXPECT_EQ(store().NetworkByID(ctx_, net.ID)->Name, "home");
  }
}

// A server holds the store open; a restore is refused while it does, and while a restore holds
// the store no change is made to it.
TEST_P(FileStoreTest, RestoreWaitsForNoServer) {
  MakeNetwork("home");
  {
    // While this server store is alive the .serving file exists and a restore is refused.
    std::unique_ptr<Store> server = OpenOther(true);
    ASSERT_TRUE(server);
    EXPECT_EQ(TempDir::Perm(path() + ".serving"), 0600u);
    auto refused = LockForRestore(ctx_, path());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(FailedWith(refused, ErrInUseByServer));
    EXPECT_EQ(refused.error().message(),
              "the JSON store is open in a running server; stop the server first");
  }
  // Admin commands do not hold the store open.
  auto restore = LockForRestore(ctx_, path());
  ASSERT_TRUE(restore) << restore.error().message();
  const std::string before = Read(path());
  // Already canceled, so the create, which cannot take the store while the restore holds it,
  // returns the cancel error instead of waiting.
  Context gave_up = ctx_.WithCancel();
  gave_up.Cancel();
  auto waited = store().CreateNetwork(gave_up, NetworkSpec("work"));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), ErrContextCanceled)) << waited.error().message();
  EXPECT_EQ(Read(path()), before);
}

// Load-time repair: of two members holding one address the first by device ID keeps it, the
// other and a member without an address get newly allocated ones. The repair is in memory
// until the next change saves it.
TEST_P(FileStoreTest, OpenRepairsVirtualAddresses) {
  control::Network net = MakeNetwork("home", "10.9.0.0/24");
  std::vector<control::Device> devices = {DeviceSpec("a"), DeviceSpec("b"), DeviceSpec("c")};
  // Sorted by device ID so that index 0 is the member that keeps a shared address.
  std::sort(devices.begin(), devices.end(),
            [](const auto& x, const auto& y) { return x.ID < y.ID; });
  std::vector<std::string> ips;
  ips.reserve(devices.size());
  for (const auto& d : devices) {
    ips.push_back(Join(d, net).Membership.VirtualIP);
  }
  std::string text = Read(path());
  auto replace = [&](const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  // Gives the second device the first one's address.
  replace("\"virtualIp\": \"" + ips[1] + "\"", "\"virtualIp\": \"" + ips[0] + "\"");
  // Removes the third device's address line entirely, comma and newline included.
  replace("\"virtualIp\": \"" + ips[2] + "\",\n", "");
  Write(path(), text);

  auto reopened = Reopen();
  ASSERT_NE(reopened, nullptr);
  // The repair is reproduced with the public allocator: the kept address is taken first, then
  // devices 1 and 2 in ID order, each new address joining used before the next.
  std::unordered_set<std::string> used = {ips[0]};
  auto got = [&](int i) {
    return reopened->NetworkMembership(ctx_, net.ID, devices[i].ID)->VirtualIP;
  };
  EXPECT_EQ(got(0), ips[0]);
  std::string second =
      *control::AllocateVirtualIPv4InCIDR(net.VirtualIPv4CIDR, net.ID, devices[1].ID, used);
  EXPECT_EQ(got(1), second);
  used.insert(second);
  EXPECT_EQ(got(2),
            *control::AllocateVirtualIPv4InCIDR(net.VirtualIPv4CIDR, net.ID, devices[2].ID, used));
  // Opening wrote nothing: the file still holds the edited text.
  EXPECT_EQ(Read(path()), text);

  // The next accepted change, even one about another device, saves the repaired addresses.
  ASSERT_TRUE(reopened->UpdateDeviceSeen(ctx_, devices[0].ID, At(1)));
  EXPECT_NE(Read(path()).find("\"virtualIp\": \"" + got(2) + "\""), std::string::npos);
}

TEST_P(FileStoreTest, MissingPolicyKeysLoadAsDefaultsAndAreWrittenBack) {
  control::Network net = MakeNetwork("home");
  std::string full = Read(path());
  std::string text = full;
  // Erases each policy key's line, from the newline before it up to the one after; the lines that
  // follow keep the JSON valid.
  for (std::string key : {"broadcastMode", "underlayIpMode", "endpointTtlSeconds",
                          "virtualIpv4Cidr", "memberLimit"}) {
    size_t at = text.find("\"" + key + "\"");
    ASSERT_NE(at, std::string::npos);
    size_t line = text.rfind('\n', at);
    text.erase(line, text.find('\n', at) - line);
  }
  Write(path(), text);
  auto reopened = Reopen();
  ASSERT_NE(reopened, nullptr);
  // The defaults the missing keys load as equal what MakeNetwork created.
  EXPECT_EQ(*reopened->NetworkByID(ctx_, net.ID), net);
  // A rename to the same name is enough to rewrite the file, now with the keys back and byte for
  // byte as before.
  ASSERT_TRUE(reopened->RenameNetwork(ctx_, net.ID, "home", At(1)));
  EXPECT_EQ(Read(path()), full);
}

// A file system that fails one call, to make a save fail at each of its steps.
class FailingFileSystem : public files::FileSystem {
 public:
  // The step to fail: createtemp, write, fsync, rename or syncdir; any other value fails nothing.
  std::string fail;

  // Each failure is a system error naming its operation, so the test matches createtemp by open
  // and fsync by sync.
  Result<files::File> CreateTemp(const std::string& d, std::string_view pattern) override {
    if (fail == "createtemp") {
      return SysError("open", d, ENOSPC);
    }
    return FileSystem::CreateTemp(d, pattern);
  }
  Result<size_t> Write(const files::File& f, std::span<const uint8_t> data) override {
    if (fail == "write") {
      return SysError("write", f.path(), ENOSPC);
    }
    return FileSystem::Write(f, data);
  }
  Status Fsync(const files::File& f) override {
    return fail == "fsync" ? SysError("sync", f.path(), EIO) : FileSystem::Fsync(f);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return fail == "rename" ? SysError("rename", from + " " + to, EXDEV)
                            : FileSystem::Rename(from, to);
  }
  Status SyncDir(const std::string& d) override {
    return fail == "syncdir" ? SysError("sync", d, EINVAL) : FileSystem::SyncDir(d);
  }
};

// A failed save returns its error and leaves both the state and the file as they were, with no
// temporary file behind.
TEST_P(FileStoreTest, FailedSaveChangesNothing) {
  FailingFileSystem faulty;
  // A store of its own on the fixture's path, using the faulty file system.
  auto opened = Store::Open(path(), faulty);
  ASSERT_TRUE(opened);
  Store& s = **opened;
  control::Network net = s.CreateNetwork(ctx_, NetworkSpec("home")).value();
  std::string content = Read(path());

  // syncdir is left out because its failure does not fail the change, as checked below.
  for (std::string step : {"createtemp", "write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    faulty.fail = step;
    auto r = s.RenameNetwork(ctx_, net.ID, "work", At(1));
    ASSERT_FALSE(r);
    // The message must name the failing operation, which shows the error reached the caller
    // unchanged.
    EXPECT_NE(r.error().message().find(step == "createtemp" ? "open"
                                       : step == "fsync"    ? "sync"
                                                            : step),
              std::string::npos)
        << r.error().message();
    // The state keeps the old name, the file is unchanged, and the temporary file is gone even
    // when writing or renaming it failed.
    EXPECT_EQ(*s.NetworkByID(ctx_, net.ID), net);
    EXPECT_FALSE(s.NetworkByName(ctx_, "work"));
    EXPECT_EQ(Read(path()), content);
    EXPECT_EQ(TempDir::Names(dir()), kSavedNames);
  }
  faulty.fail.clear();
  ASSERT_TRUE(s.RenameNetwork(ctx_, net.ID, "work", At(1)));
  // Once the file system works again the same store saves normally.
  EXPECT_EQ(Reopen()->NetworkByID(ctx_, net.ID)->Name, "work");

  // Once the new file is in place the change has happened, whatever the directory's sync says
  // (some file systems refuse it): the state must not fall behind the file.
  faulty.fail = "syncdir";
  ASSERT_TRUE(s.RenameNetwork(ctx_, net.ID, "office", At(2)));
  EXPECT_EQ(s.NetworkByID(ctx_, net.ID)->Name, "office");
  EXPECT_EQ(Reopen()->NetworkByID(ctx_, net.ID)->Name, "office");
}

// The same with a real write failure: a file-size limit that the new document exceeds.
TEST_P(FileStoreTest, SaveFailingOnTheDiskChangesNothing) {
  control::Network net = MakeNetwork("home");
  std::string content = Read(path());
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; with it ignored the
  // write fails with EFBIG instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The limit is the current file's size, so the longer network name makes the new document too
  // large to write.
  small.rlim_cur = content.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store().RenameDevice(ctx_, "nobody", "x");  // refused before any write
  auto renamed = store().RenameNetwork(ctx_, net.ID, "a-longer-name", At(1));
  // Limit and handler are restored before any ASSERT below can leave the test early.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_NE(std::signal(SIGXFSZ, old_handler), SIG_ERR);

  // The unknown device is refused with its own error, not the disk's.
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), control::ErrNotFound));
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(errors::IsErrno(renamed.error(), EFBIG)) << renamed.error().message();
  EXPECT_EQ(*store().NetworkByID(ctx_, net.ID), net);
  EXPECT_EQ(Read(path()), content);
  // The partly written temporary file was removed.
  EXPECT_EQ(TempDir::Names(dir()), kSavedNames);
}

TEST_P(FileStoreTest, DocumentOverTheLimitIsNotSaved) {
  control::Network net = MakeNetwork("home");
  control::Device d = Join(DeviceSpec("dev"), net).Device;
  std::string content = Read(path());
  // A name of kMaxFileBytes characters alone pushes the document past the limit, so the save fails
  // with the size error and the rename is not kept.
  auto r = store().RenameDevice(ctx_, d.ID, std::string(kMaxFileBytes, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "JSON store exceeds 67108864 bytes");
  EXPECT_EQ(store().DeviceByID(ctx_, d.ID)->Name, "dev");
  EXPECT_EQ(Read(path()), content);
}

// --- opening damaged files ---

class FileLoadTest : public ::testing::Test {
 protected:
  // A valid file with a blocked and an unblocked device, endpoints, a network and memberships.
  static const std::string& ValidFile() {
    // Built once per process by a real store and cached; every load test edits this text, so the
    // edits rely on its exact layout, with a network named home at default policy and devices d3
    // and d4.
    static const std::string text = [] {
      std::string path = storetesting::TempPath("valid.json");
      auto s = Store::Open(path).value();
      Context ctx;
      control::Network n;
      // Keys are filled with a single byte value so tests can derive the same IDs again.
      n.ID = base64url::Encode(std::vector<uint8_t>(32, 1));
      n.Name = "home";
      n.JoinProofPublicKey = std::vector<uint8_t>(32, 2);
      // The selector is derived from the name and key, so renaming the network in the file breaks
      // it.
      n.JoinProofSelector = *control::NetworkJoinProofSelector("home", n.JoinProofPublicKey);
      EXPECT_TRUE(s->CreateNetwork(ctx, n));
      for (uint8_t k : {3, 4}) {
        control::Device d;
        d.PublicKey = std::vector<uint8_t>(32, k);
        d.ID = *identity::DeriveDeviceID(d.PublicKey);
        d.Name = "d" + std::to_string(k);
        control::NetworkMembership m;
        m.NetworkID = n.ID;
        EXPECT_TRUE(s->EnrollNetworkDevice(ctx, d, m));
        // Device 3 gets an endpoint and device 4 is blocked, so the file has both sections and a
        // blockedAt.
        if (k == 3) {
          EXPECT_TRUE(s->ReplaceEndpoints(ctx, d.ID, {{"192.0.2.1:1", "reported", Time()}}));
        } else {
          EXPECT_TRUE(s->BlockDevice(ctx, d.ID, Time()));
        }
      }
      return Read(path);
    }();
    return text;
  }

  // The valid file with the first occurrence of from replaced by to.
  static std::string Edited(std::string_view from, std::string_view to) {
    std::string text = ValidFile();
    size_t at = text.find(from);
    // A missing from fails the test but still returns the unedited text, so the remaining cases
    // run.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
      text.replace(at, from.size(), to);
    }
    return text;
  }

  // Opening content must fail; the file must stay exactly as it was, with nothing beside it.
  static Error Refused(const std::string& content) {
    // The same path on every call; Write overwrites it each time.
    std::string path = storetesting::TempPath("bad/state.json");
    Write(path, content);
    auto s = Store::Open(path);
    EXPECT_EQ(Read(path), content);
    // Only state.json: a failed open creates no lock or temporary file.
    EXPECT_EQ(TempDir::Names(fs::path(path).parent_path()), std::vector<std::string>{"state.json"});
    if (s) {
      ADD_FAILURE() << "opened";
      // A made-up error, so the caller still gets a value when the open wrongly succeeded.
      return NewError("opened");
    }
    return s.error();
  }
};

TEST_F(FileLoadTest, ValidFileOpens) {
  std::string path = storetesting::TempPath("ok.json");
  // Whitespace after the document is accepted; only other trailing data is refused.
  Write(path, ValidFile() + " \n\t\r\n");
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->Devices(Context())->size(), 2u);
}

TEST_F(FileLoadTest, DamagedFilesAreRefusedWithTheirMessage) {
  std::string device_id = *identity::DeriveDeviceID(std::vector<uint8_t>(32, 3));
  std::string other_id = *identity::DeriveDeviceID(std::vector<uint8_t>(32, 4));
  std::string net_id = base64url::Encode(std::vector<uint8_t>(32, 1));
  std::string key3 = base64url::Encode(std::vector<uint8_t>(32, 3));
  std::string key4 = base64url::Encode(std::vector<uint8_t>(32, 4));
  std::string key5 = base64url::Encode(std::vector<uint8_t>(32, 5));
  // A device object inserted ahead of the real first device, with its ID but a different key, for
  // the duplicate-ID case.
  std::string dup_device = "\"devices\": [\n    {\n      \"id\": \"" + device_id +
                           "\",\n      \"publicKey\": \"" + key5 + "\"\n    },";
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // the whole message, unless
    // When set, the error must match this one and the message is not compared.
    const Error* named = nullptr;
  };
  // Offset 19 is the quote of "devices", where a comma was expected once removed; a field error
  // wins over trailing data, so the whole document is decoded before trailing data is checked; a
  // missing version counts as unsupported.
  std::vector<Case> cases = {
      {"empty", "", "json: incomplete JSON at offset 0"},
      {"truncated", ValidFile().substr(0, 100), "json: incomplete JSON at offset 100"},
      {"malformed", Edited("\"version\": 2,", "\"version\": 2"), "json: syntax error at offset 19"},
      {"not an object", "[]", "json: expected an object"},
      {"unknown top-level key", Edited("\"version\": 2", "\"version\": 2, \"extra\": 1"),
       "json: unknown field \"extra\""},
      {"unknown device key", Edited("\"name\": \"d", "\"nick\": \"x\", \"name\": \"d"),
       "json: devices[0]: unknown field \"nick\""},
      {"unknown endpoint key", Edited("\"addr\"", "\"port\": 1, \"addr\""),
       "json: endpoints." + device_id + "[0]: unknown field \"port\""},
      {"unknown network key",
       Edited("\"joinProofSelector\"", "\"secret\": \"\", \"joinProofSelector\""),
       "json: networks[0]: unknown field \"secret\""},
      {"unknown membership key", Edited("\"role\"", "\"owner\": true, \"role\""),
       "json: memberships[0]: unknown field \"owner\""},
      {"wrong type", Edited("\"version\": 2", "\"version\": \"2\""),
       "json: version: expected an integer"},
      {"fraction", Edited("\"version\": 2", "\"version\": 2.0"),
       "json: version: expected an integer"},
      {"bad time",
       Edited("\"createdAt\": \"0001-01-01T00:00:00Z\"", "\"createdAt\": \"yesterday\""),
       "json: devices[0].createdAt: parsing time \"yesterday\": not an RFC 3339 time"},
      {"two documents", ValidFile() + "{}", "unexpected trailing json"},
      {"garbage after", ValidFile() + "x", "unexpected trailing json"},
      {"unknown key before trailing data",
       Edited("\"version\": 2", "\"version\": 2, \"extra\": 1") + "{}",
       "json: unknown field \"extra\""},
      {"version 1", Edited("\"version\": 2", "\"version\": 1"), "unsupported store version"},
      {"no version", Edited("\"version\": 2,", ""), "unsupported store version"},
      {"device id", Edited("\"id\": \"" + device_id, "\"id\": \"x"), "",
       &identity::ErrInvalidDeviceID},
      {"device key", Edited("\"publicKey\": \"" + key3, "\"publicKey\": \"" + key3.substr(1)), "",
       &identity::ErrInvalidPublicKey},
      {"duplicate device id", Edited("\"devices\": [", dup_device), "duplicate device id"},
      {"duplicate device key", Edited("\"publicKey\": \"" + key3, "\"publicKey\": \"" + key4),
       "duplicate device public key"},
      {"endpoint key", Edited("\"" + device_id + "\": [", "\"nobody\": ["), "",
       &identity::ErrInvalidDeviceID},
      {"endpoint of unknown device",
       Edited("\"" + device_id + "\": [",
              "\"" + base64url::Encode(std::vector<uint8_t>(32, 9)) + "\": ["),
       "endpoint references unknown device"},
      {"network id", Edited("\"id\": \"" + net_id, "\"id\": \"short"), "", &control::ErrNotFound},
      {"network name", Edited("\"name\": \"home\"", "\"name\": \"a b\""), "",
       &control::ErrNotFound},
      {"network join key", Edited("\"joinProofPublicKey\": \"", "\"joinProofPublicKey\": \"*"), "",
       &identity::ErrInvalidPublicKey},
      {"network policy", Edited("\"endpointTtlSeconds\": 45", "\"endpointTtlSeconds\": 9"), "",
       &control::ErrInvalidEndpointTTL},
      {"network range",
       Edited("\"virtualIpv4Cidr\": \"10.253.0.0/16\"", "\"virtualIpv4Cidr\": \"192.168.0.0/24\""),
       "", &control::ErrInvalidVirtualIPv4CIDR},
      {"network selector", Edited("\"name\": \"home\"", "\"name\": \"house\""), "",
       &control::ErrInvalidNetworkJoinProof},
      {"membership network id", Edited("\"networkId\": \"" + net_id, "\"networkId\": \"x"), "",
       &control::ErrNotFound},
      {"membership device id", Edited("\"deviceId\": \"" + device_id, "\"deviceId\": \"x"), "",
       &identity::ErrInvalidDeviceID},
      {"membership of unknown network",
       Edited("\"networkId\": \"" + net_id,
              "\"networkId\": \"" + base64url::Encode(std::vector<uint8_t>(32, 7))),
       "membership references unknown network"},
      {"membership of unknown device",
       Edited("\"deviceId\": \"" + device_id,
              "\"deviceId\": \"" + base64url::Encode(std::vector<uint8_t>(32, 7))),
       "membership references unknown device"},
      {"duplicate membership",
       Edited("\"deviceId\": \"" + other_id, "\"deviceId\": \"" + device_id),
       "duplicate network membership"},
  };
  // Two copies of the network: refused for the identifier, and for the name once the
  // identifier differs.
  std::string text = ValidFile();
  // 14 is the length of "networks": [ with its newline, so first is where the network object
  // starts; the closing newline, four spaces and brace take 6, so end is just past it.
  size_t first = text.find("\"networks\": [\n") + 14;
  size_t end = text.find("\n    }", first) + 6;
  std::string network = text.substr(first, end - first);
  std::string twice = text;
  twice.insert(first, network + ",\n");
  cases.push_back({"duplicate network id", twice, "duplicate network id"});
  std::string renamed = network;
  renamed.replace(renamed.find(net_id), net_id.size(),
                  base64url::Encode(std::vector<uint8_t>(32, 8)));
  // 6 is the length of home with its quotes; names clash regardless of case, so HOME still counts
  // as a duplicate.
  renamed.replace(renamed.find("\"home\""), 6, "\"HOME\"");
  twice = text;
  twice.insert(first, renamed + ",\n");
  cases.push_back({"duplicate network name in other case", twice, "duplicate network name"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Refused(c.content);
    if (c.named != nullptr) {
      EXPECT_TRUE(errors::Is(err, *c.named)) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.message);
    }
  }
}

TEST_F(FileLoadTest, RepairThatFindsNoAddressFailsTheOpen) {
  // 255 members of a /24 range, which has 254 usable addresses.
  std::string net_id = base64url::Encode(std::vector<uint8_t>(32, 1));
  std::string text =
      Edited("\"virtualIpv4Cidr\": \"10.253.0.0/16\"", "\"virtualIpv4Cidr\": \"10.1.2.0/24\"");
  // 18 is the length of the memberLimit entry; the valid file's 255 is too many for a /24, so it
  // is lowered to 254 so that only the address pool can fail.
  text.replace(text.find("\"memberLimit\": 255"), 18, "\"memberLimit\": 254");
  std::string devices, memberships;
  for (int i = 0; i < 255; ++i) {
    std::vector<uint8_t> key(32, 0);
    // Byte 0 varies and byte 1 differs from the file's own keys, so all 255 keys are distinct from
    // each other and from those devices.
    key[0] = static_cast<uint8_t>(i);
    key[1] = 0xAA;
    std::string id = *identity::DeriveDeviceID(key);
    // Devices and memberships with no address or other fields, so the load-time repair has to
    // allocate an address for each.
    devices += ",\n    {\"id\": \"" + id + "\", \"publicKey\": \"" + base64url::Encode(key) + "\"}";
    memberships += ",\n    {\"networkId\": \"" + net_id + "\", \"deviceId\": \"" + id + "\"}";
  }
  // Devices go at the end of the devices array, memberships at the end of the last array in the
  // document.
  text.insert(text.find("\n  ],\n  \"endpoints\""), devices);
  text.insert(text.rfind("\n  ]\n}"), memberships);
  Error err = Refused(text);
  EXPECT_TRUE(errors::Is(err, control::ErrVirtualIPv4PoolExhausted)) << err.message();
}

TEST_F(FileLoadTest, SizeLimitOnRead) {
  std::string doc = "{\"version\": 2}";
  // Padded with newlines to exactly kMaxFileBytes, which opens; one more byte is refused, so the
  // limit is inclusive.
  std::string exact = doc + std::string(kMaxFileBytes - doc.size(), '\n');
  std::string path = storetesting::TempPath("big.json");
  Write(path, exact);
  auto ok = Store::Open(path);
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Refused(exact + "\n").message(), "JSON store exceeds 67108864 bytes");
}

TEST_F(FileLoadTest, OpenErrors) {
  // An empty path is refused before touching the file system.
  auto empty = Store::Open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "store path is required");

  std::string dir = storetesting::TempPath("a-directory");
  fs::create_directories(dir);
  // A directory at the path fails with the system's EISDIR.
  auto is_dir = Store::Open(dir);
  ASSERT_FALSE(is_dir);
  EXPECT_TRUE(errors::IsErrno(is_dir.error(), EISDIR)) << is_dir.error().message();

  // A missing file is an empty store, and opening it creates nothing.
  std::string missing = storetesting::TempPath("missing/dir/state.json");
  auto fresh = Store::Open(missing);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Networks(Context())->empty());
  // Not even the parent directories are created.
  EXPECT_FALSE(fs::exists(fs::path(missing).parent_path()));
}

}  // namespace
}  // namespace corvanlink::filestore
