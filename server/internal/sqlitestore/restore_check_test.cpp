// The checks a restore makes on database files, on real files and with real connections held
// open by other processes.

#include "server/internal/sqlitestore/restore_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>

#include "platform/testing/temp_dir.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/sqlitestore/sqlite.h"
#include "server/internal/sqlitestore/sqlitestore.h"
#include "server/internal/storetesting/storetesting.h"

namespace corvanlink::sqlitestore {
namespace {

namespace fs = std::filesystem;
using TempDir = corvanlink::testing::TempDir;

control::Network network(const std::string& name) {
  control::Network net;
  net.ID = std::string(42, 'n') + name.substr(0, 1);
  net.Name = name;
  net.JoinProofPublicKey = std::vector<uint8_t>(32, 3);
  net.JoinProofSelector = *control::NetworkJoinProofSelector(name, net.JoinProofPublicKey);
  return net;
}

// A store at path that holds the network "office", closed again.
void makeStore(const std::string& path) {
  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->CreateNetwork(Context(), network("office")));
  ASSERT_TRUE((*s)->Close());
}

// Runs the statements on the database at path through one connection of its own.
void exec(const std::string& path, std::initializer_list<std::string_view> statements) {
  auto c = Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c) << c.error().message();
  for (std::string_view sql : statements) {
    auto done = (*c)->Exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
}

// What a holder keeps open: a store or a connection; null when opening failed.
using Hold = std::function<std::shared_ptr<void>()>;

Hold holdStore(const std::string& path) {
  return [path]() -> std::shared_ptr<void> {
    auto s = Store::Open(path);
    return s ? std::shared_ptr<Store>(std::move(*s)) : nullptr;
  };
}

// A child process that opens what hold opens and keeps it until Release, then closes it; with
// crash set it exits at once without closing anything, as a killed server does.
class Holder {
 public:
  explicit Holder(const Hold& hold, bool crash = false) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      std::shared_ptr<void> kept = hold();
      char b = kept ? 0 : 1;
      (void)!::write(ready[1], &b, 1);
      if (!crash) {
        (void)!::read(release[0], &b, 1);  // returns once the parent closes its end
        kept.reset();
      }
      ::_exit(b);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char b = 1;
    EXPECT_EQ(::read(ready[0], &b, 1), 1);
    EXPECT_EQ(b, 0) << "the holder failed to open the database";
    ::close(ready[0]);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { Release(); }

  // Lets the child close what it holds and exit, and waits for it.
  void Release() {
    if (pid_ <= 0) {
      return;
    }
    ::close(release_);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(CheckStoreFileTest, AcceptsOnlyAnIntactStoreOfThisVersion) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;  // the error, empty when the file is accepted
  };
  const Case cases[] = {
      // Closed by its server: WAL mode is recorded in the file, which is checked without the
      // -wal and -shm files a plain read-only open would create.
      {"store", makeStore, ""},
      {"not a database",
       [&](const std::string& p) {
         dir.Write(fs::path(p).filename().string(), "not a database at all, but text");
       },
       "file is not a database"},
      {"empty file", [&](const std::string& p) { dir.Write(fs::path(p).filename().string(), ""); },
       "schema version 0, want 2"},
      {"other version",
       [](const std::string& p) {
         makeStore(p);
         exec(p, {"PRAGMA user_version = 3"});
       },
       "schema version 3, want 2"},
      {"missing table",
       [](const std::string& p) {
         makeStore(p);
         exec(p, {"DROP TABLE endpoints"});
       },
       "missing table endpoints"},
      // An index that no longer matches its table: the file opens and reads, but is damaged.
      {"damaged",
       [](const std::string& p) {
         makeStore(p);
         exec(p, {"PRAGMA writable_schema = ON",
                  "UPDATE sqlite_master SET sql = replace(sql, '(name)', '(id)') WHERE name = "
                  "'networks_name_unique'"});
       },
       "integrity check failed: row 1 missing from index networks_name_unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // URI syntax in the name is taken as part of the name.
    const std::string path = dir.Path("in %41?mode=rw#x.db");
    fs::remove(path);
    c.make(path);
    const std::vector<std::string> before = TempDir::Names(dir.path());
    Status st = CheckStoreFile(path);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
    EXPECT_EQ(TempDir::Names(dir.path()), before);
  }
  Status missing = CheckStoreFile(dir.Path("missing.db"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir.Path("missing.db")));
}

TEST(OpenElsewhereTest, SeesConnectionsOfOtherProcesses) {
  const std::string path = storetesting::TempPath("held.sqlite");
  makeStore(path);
  struct Case {
    std::string name;
    Hold hold;
  };
  const Case cases[] = {
      {"store", holdStore(path)},
      {"exclusive locking mode",
       [&]() -> std::shared_ptr<void> {
         auto c = Conn::Open(path, SQLITE_OPEN_READWRITE);
         if (!c || !(*c)->Exec("PRAGMA locking_mode = EXCLUSIVE") ||
             !(*c)->Exec("SELECT COUNT(1) FROM networks")) {
           return nullptr;
         }
         return std::shared_ptr<Conn>(std::move(*c));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto idle = OpenElsewhere(path);
    ASSERT_TRUE(idle) << idle.error().message();
    EXPECT_FALSE(*idle);
    Holder holder(c.hold);
    auto held = OpenElsewhere(path);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(*held);
    // Asking twice: the first question took nothing from the holder.
    EXPECT_TRUE(*OpenElsewhere(path));
    holder.Release();
    EXPECT_FALSE(*OpenElsewhere(path));
  }
  auto missing = OpenElsewhere(storetesting::TempPath("missing.sqlite"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A server killed after a commit leaves the commit in the log only; folding it makes the
// database file whole on its own.
TEST(FoldLogTest, MovesACrashedWritersLogIntoTheFile) {
  const std::string path = storetesting::TempPath("crashed.sqlite");
  makeStore(path);
  {
    Holder crashed(
        [&]() -> std::shared_ptr<void> {
          auto s = Store::Open(path);
          if (!s || !(*s)->CreateNetwork(Context(), network("lab"))) {
            return nullptr;
          }
          return std::shared_ptr<Store>(std::move(*s));
        },
        true);
  }
  ASSERT_TRUE(fs::exists(path + "-wal"));
  const std::string alone = storetesting::TempPath("alone.sqlite");
  auto networks = [&](const std::string& p) {
    fs::copy_file(p, alone, fs::copy_options::overwrite_existing);
    auto s = Store::Open(alone);
    EXPECT_TRUE(s) << s.error().message();
    return s ? (*s)->Networks(Context())->size() : 0;
  };
  EXPECT_EQ(networks(path), 1u);  // the file without its log misses the last commit

  Status st = FoldLog(path);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(path + "-wal"));
  EXPECT_FALSE(fs::exists(path + "-shm"));
  EXPECT_EQ(networks(path), 2u);
  EXPECT_FALSE(FoldLog(storetesting::TempPath("missing.sqlite")));
}

}  // namespace
}  // namespace corvanlink::sqlitestore
