// End-to-end: "corvanlink-server admin ..." run as an operator runs it, on a JSON and an SQLite
// store, checking every output line, the error line and the exit status.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/proof.h"
#include "platform/crypto.h"
#include "platform/testing/temp_dir.h"
#include "server/cmd/corvanlink-server/open_store.h"
#include "server/internal/admincli/admin_testing.h"
#include "server/internal/identity/identity.h"
#include "tests/apiclient/apiclient.h"
#include "tests/server_process/process.h"

namespace corvanlink {
namespace {

using testing::TempDir;

using e2e::CommandResult;
using e2e::Millis;

// A fresh directory that is the working directory while it lives, so that the relative paths an
// operator types reach the programs as typed.
class WorkDir : public TempDir {
 public:
  // The working directory belongs to the whole process, so the destructor puts the previous one
  // back for whatever runs after this object.
  WorkDir() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(path()); }
  ~WorkDir() { std::filesystem::current_path(previous_); }

 private:
  // It is initialised before the constructor body changes directory, so it holds the directory
  // that was current on entry.
  std::filesystem::path previous_;
};

// Runs the server program with args and an environment of PATH and env only.
CommandResult runServer(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  // The program path comes first, then the arguments as given.
  std::vector<std::string> argv = {CORVANLINK_SERVER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> assignments;
  for (const auto& [k, v] : env) {
    // Each variable becomes one NAME=value string; the map yields them sorted by name.
    assignments.push_back(k + "=" + v);
  }
  // Every run is given at most 60000 ms.
  return e2e::RunCommand(argv, Millis(60000), assignments);
}

// Whether got is the expected text, in which {id} and {dev} stand for the identifiers of the
// test's network and device, {rev} for any policy revision, {t} for any time and {n} for a
// decimal number.
bool matches(std::string_view got, std::string_view want,
             const std::map<std::string, std::string>& ids) {
  auto isBase64URL = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  };
  auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  // Want is consumed from the left. Each branch removes a placeholder or one literal character
  // from both views, so the loop ends when want is used up.
  while (!want.empty()) {
    // {rev} takes exactly 43 characters from the base64url alphabet.
    if (want.starts_with("{rev}") && got.size() >= 43 &&
        std::all_of(got.begin(), got.begin() + 43, isBase64URL)) {
      want.remove_prefix(5);
      got.remove_prefix(43);
    } else if (want.starts_with("{t}") && got.size() >= 20 &&
               ParseRFC3339(got.substr(0, 20)).ok() && got[19] == 'Z') {
      want.remove_prefix(3);
      got.remove_prefix(20);
    } else if (want.starts_with("{n}") && !got.empty() && isDigit(got[0])) {
      want.remove_prefix(3);
      while (!got.empty() && isDigit(got[0])) {
        got.remove_prefix(1);
      }
    } else if (auto it = std::find_if(ids.begin(), ids.end(),
                                      [&](const auto& kv) { return want.starts_with(kv.first); });
               it != ids.end() && got.starts_with(it->second)) {
      want.remove_prefix(it->first.size());
      got.remove_prefix(it->second.size());
    } else if (!got.empty() && got[0] == want[0] && want[0] != '{') {
      want.remove_prefix(1);
      got.remove_prefix(1);
    } else {
      return false;
    }
  }
  // Any output left over after the pattern is used up means got had extra text.
  return got.empty();
}

class AdminCLI : public ::testing::TestWithParam<std::string> {
 protected:
  std::string backend() const { return GetParam(); }
  // The file name follows the backend, inside the test's own directory.
  std::string storePath() const { return dir_.Path(backend() == "sqlite" ? "st.db" : "st.json"); }
  std::map<std::string, std::string> storeEnv() const {
    return {{"CORVANLINK_STORE_BACKEND", backend()}, {"CORVANLINK_STORE_PATH", storePath()}};
  }
  // Prepends "admin" and passes only this backend's store variables.
  CommandResult admin(std::vector<std::string> args) {
    args.insert(args.begin(), "admin");
    return runServer(args, storeEnv());
  }

  // Enrolls a device into the network directly through the store, as a join would.
  std::string enroll(const std::string& network_name, const std::string& device_name) {
    // The store is opened in this process and closed again before returning, before any admin
    // command touches the same path.
    auto opened = server::openStore(backend(), storePath());
    EXPECT_TRUE(opened.ok());
    // The network is looked up as "office", the name the listing shows for the "Office" given at
    // creation.
    auto n = opened->store->NetworkByName(Context(), network_name);
    EXPECT_TRUE(n.ok());
    control::Device d;
    // The key is the SHA-256 of the device name, so the key and the derived identifier are the
    // same on every run.
    crypto::Digest key = crypto::Sha256Sum(crypto::AsBytes(device_name));
    d.PublicKey.assign(key.begin(), key.end());
    d.ID = *identity::DeriveDeviceID(d.PublicKey);
    d.Name = device_name;
    // A fixed time, so the outputs below can match last_seen_at exactly.
    d.CreatedAt = d.LastSeenAt = Time::Date(2026, 1, 2, 3, 4, 5, 0);
    control::NetworkMembership m;
    m.NetworkID = n->ID;
    m.AutoConnect = true;
    m.JoinedAt = m.LastSeenAt = d.CreatedAt;
    EXPECT_TRUE(opened->store->EnrollNetworkDevice(Context(), d, m).ok());
    EXPECT_TRUE(
        opened->store
            ->ReplaceEndpoints(Context(), d.ID, {{"198.51.100.7:4000", "reported", d.CreatedAt}})
            .ok());
    EXPECT_TRUE(opened->close().ok());
    return d.ID;
  }

  // A new directory for each test, which is also the working directory while the test runs.
  WorkDir dir_;
};

TEST_P(AdminCLI, NetworkLifecycle) {
  dir_.Write("secret", "a join secret that is long enough\n");
  // The second secret starts with a UTF-8 byte order mark, and the rotate-secret step that uses it
  // succeeds.
  dir_.Write("secret2",
             "\xEF\xBB\xBF"
             "another join secret, also long\n");
  // The name "Office" is listed as "office". With this /24 network the listing shows
  // member_limit=254, and the member-limit step below refuses 255.
  CommandResult created = admin({"networks", "create", "-name", "Office", "-join-secret-file",
                                 "secret", "-virtual-ipv4-cidr", "10.40.0.0/24"});
  ASSERT_EQ(created.status, 0) << created.err;
  // The network identifier is the 43 characters after " id=".
  size_t at = created.out.find(" id=");
  ASSERT_NE(at, std::string::npos) << created.out;
  // ids serves twice: to replace placeholder arguments, and to match identifiers in the output.
  std::map<std::string, std::string> ids = {{"{id}", created.out.substr(at + 4, 43)}};
  std::string dev = enroll("office", "laptop");
  ids["{dev}"] = dev;

  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;  // pattern
    std::string err;  // exact
  };
  // The steps share one store and each depends on the state the earlier steps leave. For example,
  // the rename makes "hq" the name the later steps use, and the removal of the only member leaves
  // "no devices". Out is a pattern for matches and err is compared exactly.
  const Step steps[] = {
      {{"networks", "list"},
       0,
       "network name=office id={id} broadcast_mode=filtered underlay_ip_mode=ipv4-only "
       "endpoint_ttl_seconds=45 virtual_ipv4_cidr=10.40.0.0/24 member_limit=254 "
       "policy_revision={rev} members=1 active=1 blocked=0 updated_at={t}\n",
       ""},
      {{"networks", "create", "-name", "office", "-join-secret-file", "secret2"},
       1,
       "",
       "error: network already exists\n"},
      {{"networks", "rename", "-network", "{id}", "-name", "HQ"},
       0,
       "renamed network old_name=office name=hq id={id} updated_at={t}\n",
       ""},
      {{"networks", "rotate-secret", "-network", "hq", "-join-secret-file", "secret2"},
       0,
       "rotated network name=hq id={id} updated_at={t}\n",
       ""},
      {{"networks", "broadcast", "-network", "hq", "-mode", "ALL"},
       0,
       "updated network name=hq id={id} broadcast_mode=all policy_revision={rev} "
       "updated_at={t}\n",
       ""},
      {{"networks", "underlay", "-network", "hq", "-mode", "dual-stack"},
       0,
       "updated network name=hq id={id} underlay_ip_mode=dual-stack policy_revision={rev} "
       "updated_at={t}\n",
       ""},
      {{"networks", "endpoint-ttl", "-network", "hq", "-seconds", "601"},
       1,
       "",
       "error: valid -seconds is required: 10-600\n"},
      {{"networks", "endpoint-ttl", "-network", "hq", "-seconds", "600"},
       0,
       "updated network name=hq id={id} endpoint_ttl_seconds=600 policy_revision={rev} "
       "updated_at={t}\n",
       ""},
      {{"networks", "member-limit", "-network", "hq", "-limit", "255"},
       1,
       "",
       "error: valid -limit is required: 1-255 and no larger than the network CIDR "
       "capacity\n"},
      {{"networks", "member-limit", "-network", "hq", "-limit", "20"},
       0,
       "updated network name=hq id={id} member_limit=20 updated_at={t}\n",
       ""},
      {{"networks", "show", "-network", " HQ "},
       0,
       "network name=hq id={id} broadcast_mode=all underlay_ip_mode=dual-stack "
       "endpoint_ttl_seconds=600 virtual_ipv4_cidr=10.40.0.0/24 member_limit=20 "
       "policy_revision={rev} members=1 active=1 blocked=0 endpoints=1 created_at={t} "
       "updated_at={t}\n",
       ""},
      {{"members", "endpoints", "-network", "hq"},
       0,
       "network name=hq id={id} members=1\n"
       "member device={dev} name=laptop virtual_ip=10.40.0.{n} state=active "
       "auto_connect=true last_seen_at=2026-01-02T03:04:05Z blocked_at=- endpoints=1\n"
       "endpoint addr=198.51.100.7:4000 source=reported updated_at=2026-01-02T03:04:05Z\n",
       ""},
      {{"devices", "rename", "-device", "{dev}", "-name", "Work Laptop"},
       0,
       "renamed device={dev} name=\"Work Laptop\"\n",
       ""},
      {{"devices", "block", "-device", "{dev}"},
       1,
       "",
       "error: refusing to block device without -yes\n"},
      {{"devices", "block", "-device", "{dev}", "-yes"},
       0,
       "blocked device={dev} blocked_at={t}\n",
       ""},
      {{"devices", "blocked"},
       0,
       "device id={dev} name=\"Work Laptop\" status=blocked last_seen_at=2026-01-02T03:04:05Z "
       "blocked_at={t}\n",
       ""},
      {{"devices", "endpoints", "-device", "{dev}"},
       0,
       "device id={dev} name=\"Work Laptop\" status=blocked last_seen_at=2026-01-02T03:04:05Z "
       "blocked_at={t}\n"
       "membership network=hq network_id={id} virtual_ip=10.40.0.{n} state=blocked "
       "auto_connect=false last_seen_at=2026-01-02T03:04:05Z endpoints=0\n"
       "endpoint none\n",
       ""},
      {{"devices", "unblock", "-device", "{dev}", "-yes"}, 0, "unblocked device={dev}\n", ""},
      {{"members", "remove", "-network", "hq", "-device", "{dev}"},
       0,
       "removed member network=hq device={dev}\n",
       ""},
      {{"devices", "list"}, 0, "no devices\n", ""},
      {{"networks", "delete", "-network", "hq"},
       1,
       "",
       "error: refusing to delete network without -yes\n"},
      {{"networks", "delete", "-network", "hq", "-yes"},
       0,
       "deleted network name=hq id={id}\n",
       ""},
      {{"networks", "show", "-network", "{id}"}, 1, "", "error: not found\n"},
      {{"networks", "list"}, 0, "no networks\n", ""},
  };
  for (const Step& s : steps) {
    std::vector<std::string> args;
    for (std::string a : s.args) {
      // Only an argument that is exactly a placeholder is replaced. " HQ " is passed as typed, so
      // the show step checks that the name is trimmed and lowercased.
      args.push_back(a == "{id}" || a == "{dev}" ? ids[a] : a);
    }
    CommandResult got = admin(args);
    // EXPECT rather than ASSERT, so every step still runs and reports after one fails.
    EXPECT_EQ(got.status, s.status) << ::testing::PrintToString(s.args) << got.err;
    EXPECT_TRUE(matches(got.out, s.out, ids)) << ::testing::PrintToString(s.args) << "\n"
                                              << got.out;
    EXPECT_EQ(got.err, s.err) << ::testing::PrintToString(s.args);
  }
}

TEST_P(AdminCLI, BackupAndRestore) {
  // No trailing newline here, unlike the lifecycle test's secret.
  dir_.Write("secret", "a join secret that is long enough");
  ASSERT_EQ(admin({"networks", "create", "-name", "office", "-join-secret-file", "secret"}).status,
            0);
  // The absolute path is used for the permission checks, while the command gets the relative path
  // as an operator types it.
  const std::string backup = dir_.Path("backups/one");
  CommandResult b = admin({"store", "backup", "-out", "backups/one"});
  // The output echoes the -out path as typed and the store path in full.
  EXPECT_EQ(b.out, "backup store=" + storePath() + " out=backups/one\n");
  EXPECT_EQ(b.status, 0) << b.err;
  // The backup file is created with mode 0600, and the directory made for it with mode 0700.
  EXPECT_EQ(TempDir::Perm(backup), 0600u);
  EXPECT_EQ(TempDir::Perm(dir_.Path("backups")), 0700u);
  // A second backup to the same path is refused rather than overwriting the first.
  EXPECT_EQ(admin({"store", "backup", "-out", "backups/one"}).err,
            "error: backup output already exists\n");

  // Deleting the network after the backup gives the restore something to bring back.
  ASSERT_EQ(admin({"networks", "delete", "-network", "office", "-yes"}).status, 0);
  // Without -yes the restore is refused, and the next listing shows nothing was changed.
  EXPECT_EQ(admin({"store", "restore", "-in", "backups/one"}).err,
            "error: refusing to restore store without -yes\n");
  EXPECT_EQ(admin({"networks", "list"}).out, "no networks\n");
  // A file that is no store of this backend is refused and changes nothing.
  dir_.Write("notes", "not a store\n");
  // An input that is not a store of this backend is refused before the current store is moved
  // aside, so no .pre-restore file appears.
  CommandResult refused = admin({"store", "restore", "-in", "notes", "-yes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(
      refused.err.starts_with("error: restore input is not a valid " + backend() + " store: "))
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(storePath() + ".pre-restore"));
  EXPECT_EQ(admin({"networks", "list"}).out, "no networks\n");

  // A successful restore keeps the store it replaces at the store path plus ".pre-restore".
  CommandResult r = admin({"store", "restore", "-in", "backups/one", "-yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "restored store=" + storePath() + " in=backups/one previous=" + storePath() +
                       ".pre-restore\n");
  CommandResult listed = admin({"networks", "list"});
  // "network name=office " is exactly 20 characters, enough to show that the restored network is
  // back.
  EXPECT_EQ(listed.out.substr(0, 20), "network name=office ");
  // A missing input fails with the open error, and the listing after it is unchanged.
  EXPECT_EQ(admin({"store", "restore", "-in", "missing", "-yes"}).err,
            "error: open missing: no such file or directory\n");
  EXPECT_EQ(admin({"networks", "list"}).out, listed.out);

  // The store the restore replaced, restored in turn, undoes it.
  r = admin({"store", "restore", "-in", storePath() + ".pre-restore", "-yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(admin({"networks", "list"}).out, "no networks\n");
}

// Every AdminCLI test runs once per backend, and the parameter picks both the backend and the
// store file name.
INSTANTIATE_TEST_SUITE_P(Backends, AdminCLI, ::testing::Values("json", "sqlite"));

TEST(AdminEntry, ExitCodesStreamsAndEnvironmentFile) {
  WorkDir dir;
  // With no subcommand, the usage text goes to stderr with status 2. "help" prints the same text
  // to stdout with status 0.
  CommandResult usage = runServer({"admin"}, {});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  ASSERT_TRUE(usage.err.starts_with("Usage: corvanlink-server admin [--env "));
  // Help needs no configured store.
  CommandResult help = runServer({"admin", "help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage.err);
  EXPECT_EQ(help.err, "");

  // A trailing --env with nothing after it is an error with status 1.
  CommandResult no_path = runServer({"admin", "--env"}, {});
  EXPECT_EQ(no_path.status, 1);
  EXPECT_EQ(no_path.err, "error: --env requires a path\n");
  // With no store configured and no env file, commands fail because CORVANLINK_STORE_PATH is
  // missing.
  CommandResult unconfigured = runServer({"admin", "networks", "list"}, {});
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_EQ(unconfigured.err,
            "error: store configuration failed: CORVANLINK_STORE_PATH is required\n");

  // The environment file, named after the command or through CORVANLINK_ENV_FILE.
  std::string env = dir.Write("admin.env",
                              "# admin\nCORVANLINK_STORE_BACKEND=\"json\"\n"
                              "CORVANLINK_STORE_PATH='" +
                                  dir.Path("st.json") + "'\n");
  // The file holds a comment line and values in double and single quotes. It works with --env
  // placed after the command.
  CommandResult listed = runServer({"admin", "networks", "list", "--env", env}, {});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "no networks\n");
  // The same file is found through CORVANLINK_ENV_FILE when --env is absent.
  CommandResult via_var = runServer({"admin", "devices", "list"}, {{"CORVANLINK_ENV_FILE", env}});
  EXPECT_EQ(via_var.out, "no devices\n");
  // "store" with no command prints its own usage on stdout with status 0, unlike bare "admin".
  CommandResult store_usage = runServer({"admin", "store"}, {{"CORVANLINK_ENV_FILE", env}});
  EXPECT_EQ(store_usage.status, 0);
  EXPECT_TRUE(store_usage.out.starts_with("Usage: corvanlink-server admin store <command>\n"));
  // A named env file that cannot be opened fails with the open error.
  CommandResult missing = runServer({"admin", "--env", "nope.env", "networks", "list"}, {});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "error: loading env file failed: open nope.env: no such file or directory\n");
}

// A JSON store written by hand: omitted policy fields show as the values in force, and a value
// out of range keeps the store from opening at all.
TEST(AdminEntry, HandWrittenJSONStore) {
  WorkDir dir;
  control::Network lab = admincli::TestNetwork("lab");
  const std::string& id = lab.ID;
  // Builds a version 2 store with one network and no devices. extra is spliced right after the
  // join key field, so it must start with a comma.
  auto store = [&](std::string_view extra) {
    return R"({"version":2,"devices":null,"networks":[{"id":")" + id +
           R"(","name":"lab","joinProofSelector":")" + lab.JoinProofSelector +
           R"(","joinProofPublicKey":")" + *identity::EncodePublicKey(lab.JoinProofPublicKey) +
           "\"" + std::string(extra) +
           R"(,"createdAt":"2026-01-02T03:04:05.5Z","updatedAt":"2026-01-02T03:04:06Z"}]})" + "\n";
  };
  std::map<std::string, std::string> env = {{"CORVANLINK_STORE_BACKEND", "json"},
                                            {"CORVANLINK_STORE_PATH", dir.Path("st.json")}};
  // No policy fields are present, so defaults are shown. createdAt carries .5 seconds and is shown
  // at whole seconds.
  dir.Write("st.json", store(""));
  CommandResult shown = runServer({"admin", "networks", "show", "-network", "lab"}, env);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(matches(shown.out,
                      "network name=lab id={id} broadcast_mode=filtered underlay_ip_mode=ipv4-only "
                      "endpoint_ttl_seconds=45 virtual_ipv4_cidr=10.253.0.0/16 member_limit=255 "
                      "policy_revision={rev} members=0 active=0 blocked=0 endpoints=0 "
                      "created_at=2026-01-02T03:04:05Z updated_at=2026-01-02T03:04:06Z\n",
                      {{"{id}", id}}))
      << shown.out;

  // An endpoint TTL of 9 is below the 10-600 range, so opening the store fails and nothing is
  // printed.
  dir.Write("st.json", store(R"(,"endpointTtlSeconds":9)"));
  CommandResult refused = runServer({"admin", "networks", "list"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("error: store open failed: ")) << refused.err;
}

// A backup taken while the server runs on the SQLite store, and a restore that is refused until
// the server stops: the server keeps answering, and once restarted it serves what the backup held.
TEST(AdminWithServer, SQLiteBackupWhileServingRestoreOnceStopped) {
  WorkDir dir;
  constexpr std::string_view kSecret = "a join secret that is long enough";
  dir.Write("secret", kSecret);
  const std::map<std::string, std::string> store = {{"CORVANLINK_STORE_BACKEND", "sqlite"},
                                                    {"CORVANLINK_STORE_PATH", dir.Path("st.db")}};
  auto admin = [&store](std::vector<std::string> args) {
    args.insert(args.begin(), "admin");
    return runServer(args, store);
  };
  ASSERT_EQ(admin({"networks", "create", "-name", "office", "-join-secret-file", "secret"}).status,
            0);

  std::unique_ptr<e2e::ChildProcess> server;
  std::string base;
  // Makes up to three attempts, each on a newly chosen free port. A matching line that does not
  // say "listening" leaves server empty, so the loop tries again.
  auto start = [&] {
    for (int attempt = 0; attempt < 3 && !server; ++attempt) {
      std::string addr = "127.0.0.1:" + std::to_string(e2e::FreePort());
      std::vector<std::string> env = {"CORVANLINK_SERVER_ALLOW_INSECURE=1",
                                      "CORVANLINK_API_BIND_ADDR=" + addr};
      for (const auto& [k, v] : store) {
        env.push_back(k + "=" + v);
      }
      auto p = e2e::ChildProcess::Start({CORVANLINK_SERVER_BIN}, env);
      auto line = p->WaitForLine("control plane listen", Millis(15000));
      ASSERT_TRUE(line) << p->Stdout() << p->Stderr();
      if (line->find("control plane listening") != std::string::npos) {
        server = std::move(p);
        base = "http://" + addr;
      }
    }
    ASSERT_TRUE(server);
  };
  start();
  apiclient::Connection conn(base, false);
  // The join key pair comes from the network name and the same secret written to the file.
  auto key = client::DeriveJoinKeyPair("office", kSecret);
  ASSERT_TRUE(key.ok());
  apiclient::Device alpha(conn);
  ASSERT_EQ(alpha.Join(*key, "office", "alpha")->status, 201);
  ASSERT_EQ(alpha.OpenSession()->status, 201);

  // The backup is taken while the server holds the store open. Alpha joined before it; beta joins
  // after, so beta is not in the backup.
  CommandResult backup = admin({"store", "backup", "-out", "backup.db"});
  ASSERT_EQ(backup.status, 0) << backup.err;
  apiclient::Device beta(conn);
  ASSERT_EQ(beta.Join(*key, "office", "beta")->status, 201);
  EXPECT_NE(admin({"members", "list", "-network", "office"}).out.find("members=2\n"),
            std::string::npos);

  // The restore is refused while the server has the store open. No .pre-restore file is made and
  // both members remain.
  CommandResult refused = admin({"store", "restore", "-in", "backup.db", "-yes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "error: sqlite store is open in another process; stop the server before restoring\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("st.db.pre-restore")));
  EXPECT_NE(admin({"members", "list", "-network", "office"}).out.find("members=2\n"),
            std::string::npos);

  // The refusal took nothing from the running server.
  EXPECT_FALSE(server->Wait(Millis(0)).has_value());
  apiclient::Device gamma(conn);
  // A new join after the refusal shows that the server still writes to its store.
  ASSERT_EQ(gamma.Join(*key, "office", "gamma")->status, 201);
  server->Signal(SIGTERM);
  // SIGTERM makes the server exit with status 0.
  EXPECT_EQ(server->Wait(Millis(15000)), 0) << server->Stdout();
  // Dropping the handle lets start() make its attempts again, since its loop stops once server is
  // set.
  server.reset();

  CommandResult restored = admin({"store", "restore", "-in", "backup.db", "-yes"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  CommandResult members = admin({"members", "list", "-network", "office"});
  // Only alpha was in the backup; beta and gamma joined after it was taken.
  EXPECT_NE(members.out.find("members=1\n"), std::string::npos) << members.out;
  EXPECT_NE(members.out.find("device=" + alpha.id() + " name=alpha "), std::string::npos);
  EXPECT_EQ(members.out.find(beta.id()), std::string::npos);
  // The restarted server may listen on another port, so a new connection is made to the new base.
  start();
  apiclient::Connection again(base, false);
  apiclient::Device alpha_again(again, alpha.key());
  apiclient::Device beta_again(again, beta.key());
  // Alpha's key still opens a session; beta's gets 404 because the restored store does not hold
  // it.
  EXPECT_EQ(alpha_again.OpenSession()->status, 201);
  EXPECT_EQ(beta_again.OpenSession()->status, 404);
}

}  // namespace
}  // namespace corvanlink
