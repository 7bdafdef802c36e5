// Store backup and restore: the subcommands' lines and errors, both backends, and copies that
// are all or nothing.

#include "server/cmd/corvanlink-server/store_admin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "server/cmd/corvanlink-server/open_store.h"
#include "server/internal/admincli/admin_testing.h"
#include "server/internal/sqlitestore/sqlite.h"

namespace corvanlink::server {
namespace {

using admincli::fails;
using admincli::Outcome;

using testing::TempDir;

Outcome runStore(const std::vector<std::string>& args, std::string_view backend,
                 std::string_view path) {
  std::ostringstream out;
  std::ostringstream err;
  int code = runStoreAdmin(args, backend, path, out, err);
  return {code, out.str(), err.str()};
}

// Adds a network called name to the store at path.
void addNetwork(std::string_view backend, const std::string& path, const std::string& name) {
  auto opened = openStore(backend, path);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_TRUE(opened->store->CreateNetwork(Context(), admincli::TestNetwork(name)).ok());
  ASSERT_TRUE(opened->close().ok());
}

std::vector<std::string> networkNames(std::string_view backend, const std::string& path) {
  auto opened = openStore(backend, path);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  std::vector<std::string> names;
  if (opened.ok()) {
    auto networks = opened->store->Networks(Context());
    EXPECT_TRUE(networks.ok());
    for (const control::Network& n : networks.ok() ? *networks : std::vector<control::Network>{}) {
      names.push_back(n.Name);
    }
    (void)opened->close();
  }
  return names;
}

TEST(StoreAdminTest, UsageAndArgumentErrors) {
  TempDir dir;
  const std::string usage =
      "Usage: corvanlink-server admin store <command>\n\nCommands:\n"
      "  backup -out <path>\n  restore -in <path> -yes\n";
  const std::string backup_flags =
      "Usage of store backup:\n  -out string\n    \tbackup output path\n";
  const std::string restore_flags =
      "Usage of store restore:\n  -in string\n    \tbackup input path\n"
      "  -yes\n    \tconfirm destructive restore\n";
  const std::string store = dir.Write("store.json", "{}");
  struct Case {
    std::vector<std::string> args;
    Outcome want;
  };
  const Case cases[] = {
      {{}, {0, usage, ""}},
      {{"help"}, {0, usage, ""}},
      {{"-h"}, {0, usage, ""}},
      {{"--help", "backup"}, {0, usage, ""}},
      {{"frobnicate"}, fails("unknown store subcommand \"frobnicate\"")},
      {{"backup"}, fails("-out is required")},
      {{"backup", "-out", "  "}, fails("-out is required")},
      // The parser's listing goes to standard error before the error line.
      {{"backup", "-h"}, {1, "", backup_flags + "error: flag: help requested\n"}},
      {{"backup", "-in", "x"},
       {1, "",
        "flag provided but not defined: -in\n" + backup_flags +
            "error: flag provided but not defined: -in\n"}},
      {{"restore", "--help"}, {1, "", restore_flags + "error: flag: help requested\n"}},
      // Refused before anything is read: the input does not even exist.
      {{"restore", "-in", dir.Path("missing")}, fails("refusing to restore store without -yes")},
      {{"restore", "-yes"}, fails("-in is required")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runStore(c.args, "json", store), c.want) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(runStore({"backup", "-out", dir.Path("x")}, "json", "  "),
            fails("store path is required"));
  EXPECT_EQ(runStore({"restore", "-in", store, "-yes"}, "sqlite", ""),
            fails("store path is required"));
  EXPECT_EQ(TempDir::Names(dir.path()), std::vector<std::string>{"store.json"});
}

TEST(StoreAdminTest, JSONBackupIsAPrivateCopyAndNeverOverwrites) {
  TempDir dir;
  const std::string store = dir.Path("store.json");
  addNetwork("json", store, "office");
  const std::string out = dir.Path("a/b/c.json");
  // The output path is printed as typed and used trimmed.
  EXPECT_EQ(runStore({"backup", "-out", " " + out}, "json", store),
            (Outcome{0, "backup store=" + store + " out= " + out + "\n", ""}));
  EXPECT_EQ(TempDir::Read(out), TempDir::Read(store));
  EXPECT_EQ(TempDir::Perm(out), 0600u);
  EXPECT_EQ(TempDir::Perm(dir.Path("a")), 0700u);
  EXPECT_EQ(TempDir::Perm(dir.Path("a/b")), 0700u);

  addNetwork("json", store, "lab");
  EXPECT_EQ(runStore({"backup", "-out", out}, "json", store),
            fails("backup output already exists"));
  EXPECT_EQ(networkNames("json", out), std::vector<std::string>{"office"});
  EXPECT_EQ(TempDir::Names(dir.Path("a/b")), std::vector<std::string>{"c.json"});

  // A dangling link is an existing output too.
  ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), dir.Path("link").c_str()), 0);
  EXPECT_EQ(runStore({"backup", "-out", dir.Path("link")}, "json", store),
            fails("backup output already exists"));

  EXPECT_EQ(runStore({"backup", "-out", dir.Path("d.json")}, "json", dir.Path("nosuch.json")),
            fails("open " + dir.Path("nosuch.json") + ": no such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("d.json")));
}

TEST(StoreAdminTest, SQLiteBackupAndRestoreRoundTrip) {
  TempDir dir;
  const std::string store = dir.Path("data/store.db");
  addNetwork("sqlite", store, "office");
  const std::string backup = dir.Path("backups/one.db");
  EXPECT_EQ(runStore({"backup", "-out", backup}, "sqlite", store),
            (Outcome{0, "backup store=" + store + " out=" + backup + "\n", ""}));
  EXPECT_EQ(TempDir::Perm(backup), 0600u);
  EXPECT_EQ(TempDir::Perm(dir.Path("backups")), 0700u);
  EXPECT_EQ(runStore({"backup", "-out", backup}, "sqlite", store),
            fails("backup output already exists"));

  // A server killed after its last commit: "lab" is in the log only.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto opened = openStore("sqlite", store);
    bool ok =
        opened.ok() && opened->store->CreateNetwork(Context(), admincli::TestNetwork("lab")).ok();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(std::filesystem::exists(store + "-wal"));

  const std::string kept = store + ".pre-restore";
  EXPECT_EQ(
      runStore({"restore", "-in", backup, "-yes"}, "sqlite", store),
      (Outcome{0, "restored store=" + store + " in=" + backup + " previous=" + kept + "\n", ""}));
  // The old log is not replayed into the restored database; the kept store holds it.
  EXPECT_FALSE(std::filesystem::exists(store + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(store + "-shm"));
  EXPECT_EQ(TempDir::Perm(store), 0600u);
  EXPECT_EQ(TempDir::Names(dir.Path("data")),
            (std::vector<std::string>{"store.db", "store.db.pre-restore"}));
  EXPECT_EQ(networkNames("sqlite", store), std::vector<std::string>{"office"});
  EXPECT_EQ(networkNames("sqlite", kept), (std::vector<std::string>{"lab", "office"}));

  // Undone from the kept file; the store it replaces is kept in its place.
  EXPECT_EQ(runStore({"restore", "-in", kept, "-yes"}, "sqlite", store).code, 0);
  EXPECT_EQ(networkNames("sqlite", store), (std::vector<std::string>{"lab", "office"}));
  EXPECT_EQ(networkNames("sqlite", kept), std::vector<std::string>{"office"});
}

// A store the engine cannot open (often why it is restored) is kept as it is, its log beside
// it under the name the engine reads it from; an older kept store's log does not survive to be
// read into the one kept now.
TEST(StoreAdminTest, SQLiteRestoreKeepsADamagedStoreWithItsLog) {
  TempDir dir;
  const std::string backup = dir.Path("backup.db");
  addNetwork("sqlite", backup, "office");
  const std::string store = dir.Write("store.db", "damaged");
  dir.Write("store.db-wal", "its log");
  dir.Write("store.db-shm", "its index");
  dir.Write("store.db.pre-restore-wal", "an older log");
  dir.Write("store.db.pre-restore-shm", "an older index");
  EXPECT_EQ(runStore({"restore", "-in", backup, "-yes"}, "sqlite", store).code, 0);
  EXPECT_EQ(TempDir::Names(dir.path()),
            (std::vector<std::string>{"backup.db", "store.db", "store.db.pre-restore",
                                      "store.db.pre-restore-wal"}));
  EXPECT_EQ(TempDir::Read(store + ".pre-restore"), "damaged");
  EXPECT_EQ(TempDir::Read(store + ".pre-restore-wal"), "its log");
  EXPECT_EQ(networkNames("sqlite", store), std::vector<std::string>{"office"});
}

// An input that the store would not open is refused before anything changes.
TEST(StoreAdminTest, RestoreRefusesWhatTheStoreWouldNotOpen) {
  TempDir dir;
  const std::string sqlite_store = dir.Path("store.db");
  const std::string json_store = dir.Path("store.json");
  addNetwork("sqlite", sqlite_store, "office");
  addNetwork("json", json_store, "office");
  const std::string newer_db = dir.Path("v3.db");
  addNetwork("sqlite", newer_db, "lab");
  {
    auto raw = sqlitestore::Conn::Open(newer_db, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE((*raw)->Exec("PRAGMA user_version = 3").ok());
  }
  struct Case {
    std::string backend;
    std::string input;
    std::string want;  // the start of the error line
  };
  const Case cases[] = {
      {"sqlite", dir.Write("text", "not a store\n"),
       "error: restore input is not a valid sqlite store: file is not a database\n"},
      {"sqlite", json_store,
       "error: restore input is not a valid sqlite store: file is not a database\n"},
      {"sqlite", newer_db,
       "error: restore input is not a valid sqlite store: schema version 3, want 2\n"},
      {"json", dir.Write("v3.json", "{\"version\":3,\"devices\":null}\n"),
       "error: restore input is not a valid json store: unsupported store version\n"},
      {"json", dir.Write("broken.json", "{\"version\":2,"),
       "error: restore input is not a valid json store: "},
      {"json", sqlite_store, "error: restore input is not a valid json store: "},
  };
  // The lock files beside a JSON store are made by the first restore that takes them.
  auto names_without_locks = [&] {
    std::vector<std::string> names = TempDir::Names(dir.path());
    std::erase_if(names, [](const std::string& n) {
      return n.ends_with(".lock") || n.ends_with(".serving");
    });
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend + " " + c.input);
    const std::string store = c.backend == "sqlite" ? sqlite_store : json_store;
    const std::string before = TempDir::Read(store);
    const std::vector<std::string> names = names_without_locks();
    Outcome got = runStore({"restore", "-in", c.input, "-yes"}, c.backend, store);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(got.err.starts_with(c.want)) << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    EXPECT_EQ(TempDir::Read(store), before);
    EXPECT_EQ(names_without_locks(), names);
  }
}

TEST(StoreAdminTest, JSONRestoreReplacesOnlyTheStoreFile) {
  TempDir dir;
  const std::string store = dir.Path("store.json");
  const std::string backup = dir.Path("backup.json");
  addNetwork("json", store, "office");
  ASSERT_EQ(runStore({"backup", "-out", backup}, "json", store).code, 0);
  addNetwork("json", store, "lab");
  dir.Write("store.json-wal", "left alone");

  EXPECT_EQ(runStore({"restore", "-in", dir.Path("missing"), "-yes"}, "json", store),
            fails("open " + dir.Path("missing") + ": no such file or directory"));
  EXPECT_EQ(networkNames("json", store), (std::vector<std::string>{"lab", "office"}));

  const std::string previous = TempDir::Read(store);
  EXPECT_EQ(
      runStore({"restore", "-in", backup + " ", "--yes"}, "json", store),
      (Outcome{
          0, "restored store=" + store + " in=" + backup + "  previous=" + store + ".pre-restore\n",
          ""}));
  EXPECT_EQ(networkNames("json", store), std::vector<std::string>{"office"});
  EXPECT_EQ(TempDir::Read(store + ".pre-restore"), previous);
  EXPECT_EQ(TempDir::Read(store + "-wal"), "left alone");

  // A store in a directory that does not exist yet: nothing to keep.
  const std::string fresh = dir.Path("new/dir/store.json");
  EXPECT_EQ(runStore({"restore", "-in", backup, "-yes"}, "json", fresh),
            (Outcome{0, "restored store=" + fresh + " in=" + backup + "\n", ""}));
  EXPECT_EQ(TempDir::Perm(dir.Path("new")), 0700u);
  EXPECT_EQ(TempDir::Read(fresh), TempDir::Read(backup));
  EXPECT_EQ(TempDir::Names(dir.Path("new/dir")),
            (std::vector<std::string>{"store.json", "store.json.lock", "store.json.serving"}));
}

TEST(StoreAdminTest, RestoreKeepsTheOwnerGroupAndModeOfTheStoreItReplaces) {
  // Run as root, as an operator restoring a service's store does: the store belongs to another
  // user. Otherwise only the mode can differ from what a new file gets.
  const bool root = ::geteuid() == 0;
  const uint32_t uid = root ? 65534 : ::geteuid();
  const uint32_t gid = root ? 65534 : ::getegid();
  for (std::string_view backend : {"json", "sqlite"}) {
    SCOPED_TRACE(backend);
    TempDir dir;
    const std::string store = dir.Path("store");
    const std::string backup = dir.Path("backup");
    addNetwork(backend, store, "office");
    ASSERT_EQ(runStore({"backup", "-out", backup}, backend, store).code, 0);
    ASSERT_EQ(::chown(store.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(store.c_str(), 0640), 0);

    ASSERT_EQ(runStore({"restore", "-in", backup, "-yes"}, backend, store).code, 0);
    struct stat st {};
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(networkNames(backend, store), std::vector<std::string>{"office"});
  }
}

// Fails one file-system call and records the order of the calls that change names.
class FaultyFS : public files::FileSystem {
 public:
  std::string fail;  // "write", "chmod", "fsync", "close", "rename", "link" or "syncdir"
  std::vector<std::string> calls;

  Result<size_t> Write(const files::File& f, std::span<const uint8_t> data) override {
    if (fail == "write") {
      return SysError("write", f.path(), ENOSPC);
    }
    return FileSystem::Write(f, data);
  }
  Status Fchmod(const files::File& f, uint32_t perm) override {
    return fail == "chmod" ? SysError("chmod", f.path(), EPERM) : FileSystem::Fchmod(f, perm);
  }
  Status Fsync(const files::File& f) override {
    return fail == "fsync" ? SysError("sync", f.path(), EIO) : FileSystem::Fsync(f);
  }
  Status Close(files::File& f) override {
    Status st = FileSystem::Close(f);
    return fail == "close" ? SysError("close", f.path(), EIO) : st;
  }
  Status Rename(const std::string& from, const std::string& to) override {
    calls.push_back("rename");
    return fail == "rename" ? SysError("rename", from + " " + to, EXDEV)
                            : FileSystem::Rename(from, to);
  }
  Status Link(const std::string& from, const std::string& to) override {
    calls.push_back("link");
    return fail == "link" ? SysError("link", from + " " + to, EPERM) : FileSystem::Link(from, to);
  }
  Status Remove(const std::string& path) override {
    calls.push_back("remove");
    return FileSystem::Remove(path);
  }
  Status SyncDir(const std::string& dir) override {
    calls.push_back("syncdir " + dir);
    return fail == "syncdir" ? SysError("sync", dir, EIO) : FileSystem::SyncDir(dir);
  }
};

TEST(CopyFileTest, DestinationIsUntouchedOrTheWholeCopy) {
  TempDir dir;
  // Larger than one copy buffer, so the copy takes several reads and writes.
  std::string content(size_t{200} * 1024, 'x');
  for (size_t i = 0; i < content.size(); i += 997) {
    content[i] = static_cast<char>('a' + i % 26);
  }
  const std::string src = dir.Write("src", content, 0644);
  const std::string dst_dir = dir.Path("out");
  std::filesystem::create_directory(dst_dir);
  const std::string dst = dst_dir + "/dst";
  struct Case {
    std::string fail;
    std::string want_err;  // empty: success
  };
  const Case cases[] = {
      {"write", "write " + dst_dir + "/.corvanlink-copy-"},
      {"chmod", "chmod " + dst_dir + "/.corvanlink-copy-"},
      {"fsync", "sync " + dst_dir + "/.corvanlink-copy-"},
      {"close", "close " + dst_dir + "/.corvanlink-copy-"},
      {"rename", "rename " + dst_dir + "/.corvanlink-copy-"},
      {"", ""},
  };
  for (const Case& c : cases) {
    dir.Write("out/dst", "old");
    FaultyFS fs;
    fs.fail = c.fail;
    Status st = copyFile(src, dst, 0640, CopyMode::kReplace, fs);
    EXPECT_EQ(TempDir::Names(dst_dir), std::vector<std::string>{"dst"}) << c.fail;
    if (!c.want_err.empty()) {
      ASSERT_FALSE(st.ok()) << c.fail;
      EXPECT_TRUE(st.error().message().starts_with(c.want_err)) << st.error().message();
      EXPECT_EQ(TempDir::Read(dst), "old") << c.fail;
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(TempDir::Read(dst), content);
    EXPECT_EQ(TempDir::Perm(dst), 0640u);
    // The directory is flushed after the rename, so the new entry survives a power cut.
    EXPECT_EQ(fs.calls, (std::vector<std::string>{"rename", "syncdir " + dst_dir}));
  }

  // Once renamed, the copy has happened: a restore must go on to drop the old journal files.
  dir.Write("out/dst", "old");
  FaultyFS fs;
  fs.fail = "syncdir";
  Status st = copyFile(src, dst, 0600, CopyMode::kReplace, fs);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(TempDir::Read(dst), content);

  EXPECT_EQ(copyFile(dir.Path("missing"), dst, 0600).error().message(),
            "open " + dir.Path("missing") + ": no such file or directory");
  EXPECT_EQ(copyFile(src, dir.Path("no/such/dir/dst"), 0600).error().message().substr(0, 5),
            "open ");
}

// A restore from a command's output: the pipe's writer is waited for and read to its end.
TEST(CopyFileTest, ReadsAPipeToItsEnd) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string content(size_t{200} * 1024, 'p');  // more than a pipe holds at once
  std::atomic<bool> copied_out{false};
  std::thread writer([&] {
    // A late writer, as a slow command is: it opens only once the copy has the pipe open (a
    // non-blocking open for writing fails until then), and gives up rather than hang when the
    // copy ends without waiting for it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = -1;
    while (fd < 0 && !copied_out.load()) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::yield();
      }
    }
    if (fd < 0) {
      return;
    }
    ::fcntl(fd, F_SETFL, 0);
    for (size_t at = 0; at < content.size();) {
      ssize_t n = ::write(fd, content.data() + at, content.size() - at);
      if (n <= 0) {
        break;
      }
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  Status st = copyFile(fifo, dir.Path("dst"), 0600);
  copied_out = true;
  writer.join();
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string copied = TempDir::Read(dir.Path("dst"));
  EXPECT_EQ(copied.size(), content.size());
  EXPECT_TRUE(copied == content);
}

TEST(CopyFileTest, NoReplaceLeavesAnExistingDestination) {
  TempDir dir;
  const std::string src = dir.Write("src", "new");
  const std::string dst = dir.Write("dst", "old");
  FaultyFS fs;
  Status st = copyFile(src, dst, 0600, CopyMode::kNoReplace, fs);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::IsErrno(st.error(), EEXIST));
  EXPECT_EQ(TempDir::Read(dst), "old");
  EXPECT_EQ(TempDir::Names(dir.path()), (std::vector<std::string>{"dst", "src"}));

  const std::string fresh = dir.Path("fresh");
  ASSERT_TRUE(copyFile(src, fresh, 0600, CopyMode::kNoReplace, fs).ok());
  EXPECT_EQ(TempDir::Read(fresh), "new");
  EXPECT_EQ(TempDir::Names(dir.path()), (std::vector<std::string>{"dst", "fresh", "src"}));
}

}  // namespace
}  // namespace corvanlink::server
