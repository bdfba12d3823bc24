/*
 * Exercises opening, switching, repairing and wiping scopes through the public functions, then
 * checks the results on disk, in the database and in the reported scope. Apart from the first, the
 * cases use a fixture that supplies the data root as root_, and several rely on the guest scope
 * being open when they begin. The lock, the connection and the watcher callback belong to the
 * whole process, so a case that changes the latter or poisons the lock has to undo it before it
 * ends.
 */
#include "app/db/local_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/db/db_control.h"
#include "app/db/kv.h"
#include "testing/app/db_fixture.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testutil::exec_sql;
using testutil::query_text;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // when the helper returns.
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const fs::path& p) {
  // An absent file reads as an empty string, so comparisons against non-empty text also prove that
  // the file exists.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the permission bits and drops the file type, so directories and files compare against
  // plain values such as 0700.
  return st.st_mode & 0777;
}

TEST(DbNoRoot, OpenWithoutDataRootFailsAndLockSaysNotInitialised) {
  // The data root is process-wide. When an earlier case in the same run has set it, the state
  // tested here can no longer be reached.
  if (get_data_root()) GTEST_SKIP() << "another test of this process set the data root";
  EXPECT_EQ(db_open("_guest").error(), "data root not set");
  EXPECT_EQ(db_lock().error(), "db not initialised");
  EXPECT_EQ(kv_get("k").error(), "db not initialised");
  EXPECT_EQ(files_dir().error(), "files dir not set");
}

class ScopeTest : public testutil::DbTest {};

TEST_F(ScopeTest, ScopeIdIsStableUnderTrimAndCaseAndWrittenOnce) {
  std::string id = scope_id_for_user("user-42@example.com");
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(
      id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // The input ends in a no-break space and a newline, so trimming has to know Unicode white space;
  // otherwise the extra bytes would change the hash.
  EXPECT_EQ(scope_id_for_user("  USER-42@Example.COM\u00a0\n"), id);
  // Full Unicode lower-casing, not ASCII only.
  EXPECT_EQ(scope_id_for_user("\u00c9MILE"), scope_id_for_user("\u00e9mile"));
  EXPECT_NE(scope_id_for_user("user-43@example.com"), id);
  // SHA-256 of "orvanta:scope:abc", URL-safe base64, first 22 characters.
  EXPECT_EQ(scope_id_for_user("ABC"), "hpAbuhXFcbS7GkFAnY1zZl");

  ASSERT_TRUE(user_scope_id(" USER-42@example.com"));
  EXPECT_EQ(current_scope(), id);
  EXPECT_EQ(slurp(root_ / "current-scope"), id);  // 22 bytes, no line end
  EXPECT_EQ(*files_dir(), root_ / "users" / id / "files");
  EXPECT_TRUE(fs::is_directory(*files_dir()));
  // The same user again: nothing is reopened, so the file is not written again.
  fs::remove(root_ / "current-scope");
  // Since the file was just deleted, its absence afterwards shows that the early return was taken:
  // a real switch would have written it again.
  ASSERT_TRUE(user_scope_id("user-42@example.com"));
  EXPECT_FALSE(fs::exists(root_ / "current-scope"));
}

TEST_F(ScopeTest, RememberedScopeFromCurrentScopeFile) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string expect;
  };
  // Outer white space is trimmed, but the blank inside "a b" stays and fails the name check.
  // "../etc" must not turn into a path outside "users".
  const Case cases[] = {
      {nullptr, "_guest"},  {"", "_guest"},    {"  abcDEF-_123\n", "abcDEF-_123"},
      {"../etc", "_guest"}, {"a b", "_guest"},
  };
  for (const auto& c : cases) {
    // Each round starts without the file, so the nullptr case cannot pick up content from another
    // round.
    fs::remove(root_ / "current-scope");
    if (c.content) write(root_ / "current-scope", c.content);
    EXPECT_EQ(remembered_scope(), c.expect) << (c.content ? c.content : "(absent)");
  }
}

TEST_F(ScopeTest, DirectoriesArePrivateAndDatabaseFilesToo) {
  ASSERT_TRUE(user_scope_id("someone"));
  fs::path dir = root_ / "users" / scope_id_for_user("someone");
  EXPECT_EQ(mode_of(root_ / "users"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "files"), 0700u);
  EXPECT_EQ(mode_of(dir / "orvanta.db"), 0600u);
  // A write makes SQLite use its log, so both side files are there to be inspected.
  ASSERT_TRUE(kv_put("k", "v"));
  EXPECT_EQ(mode_of(dir / "orvanta.db-wal"), 0600u);
  EXPECT_EQ(mode_of(dir / "orvanta.db-shm"), 0600u);
}

// An older-layout database whose last rows live only in its -wal file, as a crash leaves it.
void make_legacy_db(const fs::path& root) {
  sqlite3* h = nullptr;
  // A failed ASSERT in this helper ends only the helper; the calling test goes on.
  ASSERT_EQ(sqlite3_open((root / "orvanta.db").c_str(), &h), SQLITE_OK);
  sql::Connection c(h);
  ASSERT_TRUE(
      c.exec("PRAGMA journal_mode=WAL; CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT "
             "NOT NULL); PRAGMA wal_checkpoint(TRUNCATE);"));
  int off = 0;
  // Closing the last connection normally checkpoints and deletes the log. With this option the
  // insert below stays only in the -wal file, while the table itself was already checkpointed into
  // the main file.
  sqlite3_db_config(h, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
  ASSERT_TRUE(c.exec("INSERT INTO kv VALUES ('legacy', 'kept')"));
  c.close();
  ASSERT_GT(fs::file_size(root / "orvanta.db-wal"), 0u);
  // SQLite rebuilds the shared-memory index from the log, so the row remains recoverable without
  // it.
  fs::remove(root / "orvanta.db-shm");
  write(root / "files" / "doc.pdf", "%PDF");
}

TEST_F(ScopeTest, OlderLayoutMovesIntoTheFirstUserScopeWithItsLog) {
  make_legacy_db(root_);
  // The guest scope never takes it over.
  ASSERT_TRUE(db_open("_guest"));
  EXPECT_TRUE(fs::exists(root_ / "orvanta.db"));

  ASSERT_TRUE(user_scope_id("first"));
  fs::path dir = root_ / "users" / scope_id_for_user("first");
  EXPECT_FALSE(fs::exists(root_ / "orvanta.db"));
  EXPECT_FALSE(fs::exists(root_ / "orvanta.db-wal"));
  EXPECT_FALSE(fs::exists(root_ / "files"));
  EXPECT_EQ(slurp(dir / "files" / "doc.pdf"), "%PDF");
  // The row existed only in the log, so finding it shows that the log's content travelled with the
  // database.
  EXPECT_EQ(*kv_get("legacy"), std::optional<std::string>("kept"));

  // A second user starts afresh.
  ASSERT_TRUE(user_scope_id("second"));
  EXPECT_EQ(*kv_get("legacy"), std::nullopt);
}

TEST_F(ScopeTest, OlderLayoutStaysWhenTheScopeHasItsOwnDatabase) {
  ASSERT_TRUE(user_scope_id("owner"));
  ASSERT_TRUE(kv_put("mine", "1"));
  // Leaves the user's scope first; otherwise the later sign-in would find it already open and
  // return without reaching the code under test.
  ASSERT_TRUE(db_open("_guest"));
  make_legacy_db(root_);
  ASSERT_TRUE(user_scope_id("owner"));
  EXPECT_TRUE(fs::exists(root_ / "orvanta.db"));
  EXPECT_EQ(*kv_get("mine"), std::optional<std::string>("1"));
  EXPECT_EQ(*kv_get("legacy"), std::nullopt);
}

TEST_F(ScopeTest, OlderLayoutMovesAllOrNothing) {
  make_legacy_db(root_);
  // The scope's files folder exists and is not empty: "files" cannot be renamed onto it.
  fs::path dir = root_ / "users" / scope_id_for_user("blocked");
  // "files" is the last name to be moved, so the database has already been renamed when this
  // folder blocks the move. The case therefore exercises the way back and not just an early
  // refusal.
  write(dir / "files" / "other.pdf", "x");
  ASSERT_TRUE(user_scope_id("blocked"));
  EXPECT_TRUE(fs::exists(root_ / "orvanta.db"));
  EXPECT_TRUE(fs::exists(root_ / "files" / "doc.pdf"));
  EXPECT_EQ(*kv_get("legacy"), std::nullopt);
  // What the move skipped is still whole: its rows were checkpointed into the file.
  sql::Connection c = *sql::Connection::open(root_ / "orvanta.db", SQLITE_OPEN_READWRITE);
  // Read through a separate connection, because the database left in the root is not the open
  // scope's.
  auto st = *sql::Statement::prepare(c, "SELECT value FROM kv WHERE key = 'legacy'");
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(*st.text(0), "kept");
}

TEST_F(ScopeTest, FailedOpenKeepsThePreviousScopeAndCurrentScopeFile) {
  ASSERT_TRUE(kv_put("guest.key", "g"));
  fs::path dir = root_ / "users" / scope_id_for_user("broken");
  fs::create_directories(dir);
  {
    sql::Connection c =
        *sql::Connection::open(dir / "orvanta.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The file is a valid database and passes the damage check; the view occupies a name the
    // schema needs, so the open fails later, in apply_schema, before anything is published.
    ASSERT_TRUE(c.exec("CREATE VIEW conversations AS SELECT 1 AS id"));
  }
  EXPECT_FALSE(user_scope_id("broken"));
  EXPECT_EQ(current_scope(), "_guest");
  EXPECT_EQ(*files_dir(), root_ / "users" / "_guest" / "files");
  EXPECT_FALSE(fs::exists(root_ / "current-scope"));
  EXPECT_EQ(*kv_get("guest.key"), std::optional<std::string>("g"));
}

// A real database whose third page (a table page) is overwritten, as a bad disk leaves it.
void make_database_with_a_broken_page(const fs::path& p) {
  {
    // The inner block closes the connection before the raw overwrite, so SQLite has finished with
    // the file. 400 rows of 100 characters are 40,000 bytes, which spreads the table over several
    // 4096-byte pages.
    sql::Connection c = *sql::Connection::open(p, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(
        c.exec("PRAGMA page_size=4096; CREATE TABLE t (x TEXT);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
               "WHERE i < 400) INSERT INTO t SELECT printf('%0100d', i) FROM n;"));
  }
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  // Page n starts at (n - 1) * 4096, so page 3 begins at byte 8192. The header on page 1 stays
  // intact, so the damage shows only when the table is checked.
  f.seekp(4096 * 2);
  f << std::string(4096, '\x55');
}

TEST_F(ScopeTest, DamagedDatabaseIsKeptAsideAndAFreshOneOpens) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& db);
  };
  // One file is unreadable from its first byte, the other has a good header and a bad page inside,
  // so both a bad header and a failed quick check are covered.
  const Case cases[] = {
      {"not a database",
       [](const fs::path& db) {
         write(db, std::string(8192, 'x'));
         write(fs::path(db.string() + "-wal"), "stale log");
       }},
      {"broken table page", make_database_with_a_broken_page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string scope = scope_id_for_user(c.name);
    fs::path dir = root_ / "users" / scope;
    fs::create_directories(dir);
    c.make(dir / "orvanta.db");
    // Taken before the open, to prove later that the file set aside is unchanged byte for byte.
    std::string before = slurp(dir / "orvanta.db");
    bool had_wal = fs::exists(dir / "orvanta.db-wal");

    ::testing::internal::CaptureStderr();
    Status s = db_open(scope);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error();

    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      // Side files share the name prefix; leaving them out makes the count below one per damaged
      // database.
      bool side = n.ends_with("-wal") || n.ends_with("-shm");
      if (n.rfind("orvanta.db.damaged-", 0) == 0 && !side) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(kept[0]), before);
    // The log must follow its database if there was one, and none may appear if there was not.
    EXPECT_EQ(fs::exists(kept[0].string() + "-wal"), had_wal);
    EXPECT_NE(log.find("[db] "), std::string::npos) << log;
    EXPECT_NE(log.find(kept[0].string()), std::string::npos) << log;

    EXPECT_EQ(current_scope(), scope);
    ASSERT_TRUE(kv_put("after", "works"));
    EXPECT_EQ(*kv_get("after"), std::optional<std::string>("works"));
    EXPECT_EQ(query_text("PRAGMA quick_check"), "ok");
  }
}

TEST_F(ScopeTest, OpenFailureThatIsNoDamageMovesNothing) {
  std::string scope = scope_id_for_user("unreadable");
  fs::path dir = root_ / "users" / scope;
  // SQLite cannot open a directory, but that error is neither "not a database" nor "corrupt", so
  // the replacement branch must not run.
  fs::create_directories(dir / "orvanta.db");  // a directory where the file belongs
  EXPECT_FALSE(db_open(scope));
  EXPECT_TRUE(fs::is_directory(dir / "orvanta.db"));
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos);
  EXPECT_EQ(current_scope(), "_guest");
}

TEST_F(ScopeTest, PurgeLeavesOnlyAFreshGuestScope) {
  write(root_ / "api-base", "https://api.example");
  ASSERT_TRUE(kv_put("guest.key", "g"));
  ASSERT_TRUE(user_scope_id("leaving"));
  ASSERT_TRUE(kv_put("user.key", "u"));
  // Remains of the older layout without its main database: the purge must remove these too,
  // although the move into a scope would ignore them.
  write(root_ / "files" / "old.pdf", "x");
  write(root_ / "orvanta.db-shm", "");
  std::atomic<int> stopped{0};
  set_folder_watch_stop([&] { ++stopped; });

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(purge_local_data());
  std::string err = ::testing::internal::GetCapturedStderr();
  // The callback refers to the local counter, so it must be unregistered before this case returns.
  set_folder_watch_stop(nullptr);

  EXPECT_EQ(stopped.load(), 1);
  EXPECT_EQ(err, "");  // absent files are no failure
  std::vector<std::string> scopes;
  for (auto& e : fs::directory_iterator(root_ / "users")) scopes.push_back(e.path().filename());
  EXPECT_EQ(scopes, std::vector<std::string>{"_guest"});
  EXPECT_FALSE(fs::exists(root_ / "files"));
  EXPECT_FALSE(fs::exists(root_ / "orvanta.db-shm"));
  EXPECT_FALSE(fs::exists(root_ / "current-scope"));
  // The purge removes named entries, not the whole root, so unrelated settings survive.
  EXPECT_EQ(slurp(root_ / "api-base"), "https://api.example");
  EXPECT_EQ(current_scope(), "_guest");
  EXPECT_EQ(*kv_get("guest.key"), std::nullopt);
  // The two rows are those that opening a fresh scope leaves in kv; neither key stored above is
  // among them.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM kv"), "2");
}

TEST_F(ScopeTest, PoisonedLockFailsEveryUserAndThePurgeRemovesNothing) {
  ASSERT_TRUE(user_scope_id("poison"));
  std::thread([] {
    try {
      auto g = db_lock();
      // Unwinding destroys the guard during an exception, which poisons the lock. It happens in
      // another thread, as a failing worker would do it.
      throw std::runtime_error("boom");
    } catch (...) {
    }
  }).join();
  EXPECT_EQ(db_lock().error(), "db lock poisoned");
  EXPECT_EQ(kv_put("k", "v").error(), "db lock poisoned");
  // The purge gives up when it cannot close the database, and the checks below confirm that it did
  // so before deleting anything.
  EXPECT_EQ(purge_local_data().error(), "db lock poisoned");
  EXPECT_TRUE(fs::exists(root_ / "current-scope"));
  EXPECT_TRUE(fs::exists(root_ / "users" / scope_id_for_user("poison") / "orvanta.db"));
  // The lock outlives this case; left poisoned, it would fail every later one in the process.
  control::clear_db_poison();
}

TEST_F(ScopeTest, ConcurrentSwitchesKeepConnectionScopeAndFilesDirTogether) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &go] {
      while (!go) std::this_thread::yield();
      // Odd threads open one scope and even threads the other, 40 opens in all, released together
      // by `go` so that they overlap.
      for (int i = 0; i < 10; ++i) (void)db_open(t % 2 ? "scope-a" : "scope-b");
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  // Which scope wins depends on timing, so the checks take the reported name as the reference and
  // require the connection and files directory to match it.
  auto scope = current_scope();
  ASSERT_TRUE(scope);
  auto g = db_lock();
  ASSERT_TRUE(g);
  fs::path open_file = sqlite3_db_filename(g->raw(), "main");
  EXPECT_EQ(open_file, root_ / "users" / *scope / "orvanta.db");
  // files_dir uses its own lock, so calling it while `g` holds db_lock does not take that lock a
  // second time.
  EXPECT_EQ(*files_dir(), root_ / "users" / *scope / "files");
}

}  // namespace
}  // namespace orvanta
