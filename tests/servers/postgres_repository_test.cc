// A repository kept in PostgreSQL, where SQLite has no counterpart: what
// init refuses, names and comments of any bytes, the migration of a SQLite
// repository, and two `TWServer serve` processes on one database and one
// content folder. Skipped where PostgreSQL is not installed.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "messaging/field_ids.h"
#include "platform/hex.h"
#include "servers/twserver/repository.h"
#include "settings/property_escape.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/test_env.h"
#include "tests/support/wire_client.h"

namespace tw::twserver {
namespace {

namespace fs = std::filesystem;
using test::WireClient;

std::string Str(const MessagePtr& m, uint32_t id) {
  std::string value;
  if (m) m->GetString(id, &value);
  return value;
}

int Error(const MessagePtr& m) {
  return m ? m->GetErrorCode() : -12345;
}

class PostgresRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!databases_.installed()) GTEST_SKIP() << databases_.problem();
  }

  std::string NewDatabase(const std::string& name) {
    const std::string address = databases_.New(name);
    EXPECT_FALSE(address.empty()) << databases_.problem();
    return address;
  }

  std::unique_ptr<Storage> Open(const std::string& dir) {
    int result = 0;
    std::string error;
    auto storage = OpenRepository(dir, nullptr, &result, &error);
    EXPECT_TRUE(storage) << error;
    return storage;
  }

  ContentRef Content(Storage& storage, const std::string& bytes) {
    ContentRef ref;
    std::string error;
    EXPECT_TRUE(storage.Contents().Put(bytes, &ref, &error)) << error;
    return ref;
  }

  test::TestEnv env_;
  test::PostgresDatabases databases_;
};

TEST_F(PostgresRepositoryTest, InitRefusesAPasswordAndADatabaseInUse) {
  const std::string database = NewDatabase("one");
  std::string error;
  EXPECT_EQ(kInvalidValue, CreateRepository(env_.Path("a"), RepositorySettings{}, &error,
                                            "postgresql://tw:secret@127.0.0.1:1/one"));
  EXPECT_NE(std::string::npos, error.find("PGPASSWORD")) << error;
  EXPECT_FALSE(fs::exists(env_.Path("a")));
  // Nor another kind of password, nor an address that waits without limit.
  for (const char* address : {"postgresql://tw@127.0.0.1:1/one?sslpassword=secret",
                              "postgresql://tw@127.0.0.1:1/one?connect_timeout=0",
                              "postgresql://tw@127.0.0.1:1/one?tcp_user_timeout=0",
                              "postgresql://tw@127.0.0.1:1/one?keepalives=0"}) {
    EXPECT_EQ(kInvalidValue,
              CreateRepository(env_.Path("a"), RepositorySettings{}, &error, address))
        << address;
  }
  EXPECT_FALSE(fs::exists(env_.Path("a")));

  ASSERT_EQ(kOk, CreateRepository(env_.Path("b"), RepositorySettings{}, &error, database)) << error;
  EXPECT_FALSE(fs::exists(env_.Path("b/repository.db")));
  EXPECT_EQ(database + "\n", test::ReadFile(env_.Path("b/database.address")));
  // A second repository on the same database would share its tables.
  EXPECT_EQ(kStorageFailure,
            CreateRepository(env_.Path("c"), RepositorySettings{}, &error, database));
  EXPECT_FALSE(fs::exists(env_.Path("c")));
  // A database without our tables is no repository.
  test::WriteFile(env_.Path("b/database.address"), NewDatabase("empty") + "\n");
  int result = 0;
  EXPECT_FALSE(OpenRepository(env_.Path("b"), nullptr, &result, &error));
  EXPECT_EQ(kStorageFailure, result);
}

// Bytes that are not UTF-8, which PostgreSQL's text types would refuse,
// pass through as they do in SQLite, and names still fold by ASCII case.
// Runs `sql` on the database at `address` (as the cluster's administrator);
// the first column of the first row, if any.
std::string Sql(const std::string& address, const std::string& sql) {
  PGconn* conn = PQconnectdb(address.c_str());
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      << sql << ": " << PQerrorMessage(conn);
  std::string value;
  if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) value = PQgetvalue(result, 0, 0);
  PQclear(result);
  PQfinish(conn);
  return value;
}

// The tables go to the first existing schema of the address's search_path,
// which is what counts as empty or not; a repository is found there.
TEST_F(PostgresRepositoryTest, TheSearchPathChoosesTheSchemaOfTheTables) {
  const std::string database = NewDatabase("paths");
  Sql(database, "CREATE SCHEMA depot; CREATE TABLE public.notes(line TEXT)");
  std::string error;
  EXPECT_EQ(kStorageFailure,
            CreateRepository(env_.Path("public"), RepositorySettings{}, &error, database));
  EXPECT_NE(std::string::npos, error.find("not empty")) << error;
  EXPECT_EQ(kStorageFailure, CreateRepository(env_.Path("missing"), RepositorySettings{}, &error,
                                              database + "?options=-csearch_path%3Dnowhere"));
  EXPECT_NE(std::string::npos, error.find("no schema")) << error;

  const std::string depot = database + "?options=-csearch_path%3Ddepot";
  ASSERT_EQ(kOk, CreateRepository(env_.Path("depot"), RepositorySettings{}, &error, depot))
      << error;
  EXPECT_EQ("t", Sql(database, "SELECT to_regclass('depot.settings') IS NOT NULL"));
  EXPECT_EQ("f", Sql(database, "SELECT to_regclass('public.settings') IS NOT NULL"));
  auto db = Open(env_.Path("depot"));
  ASSERT_TRUE(db);
  ProductionEntry root;
  EXPECT_EQ(kOk, db->GetRootProduction(&root));
  // The same database through the default path holds no repository.
  test::WriteFile(env_.Path("depot/database.address"), database + "\n");
  int result = 0;
  EXPECT_FALSE(OpenRepository(env_.Path("depot"), nullptr, &result, &error));
}

// Another role that may create a schema ahead of ours on the search_path
// plants tables of our names there: a users table of its own must not let
// it log on as anyone, and a settings table of its own makes the
// repository refuse to open rather than be read from the wrong place.
TEST_F(PostgresRepositoryTest, TablesOfAnotherRoleAheadOnThePathAreNotUsed) {
  const std::string database = NewDatabase("shadow");
  Sql(database,
      "DO $$ BEGIN CREATE ROLE tw_mallory; EXCEPTION WHEN OTHERS THEN NULL; END $$; "
      "CREATE SCHEMA depot; CREATE SCHEMA ahead AUTHORIZATION tw_mallory");
  const std::string both = database + "?options=-csearch_path%3Dahead%2Cdepot";
  std::string error;
  EXPECT_EQ(kStorageFailure,
            CreateRepository(env_.Path("theirs"), RepositorySettings{}, &error, both));
  EXPECT_NE(std::string::npos, error.find("another role")) << error;
  ASSERT_EQ(kOk, CreateRepository(env_.Path("repo"), RepositorySettings{}, &error,
                                  database + "?options=-csearch_path%3Ddepot"))
      << error;
  test::WriteFile(env_.Path("repo/database.address"), both + "\n");
  const std::string digest = LogonDigest("alice", "pw");
  Sql(database,
      "SET ROLE tw_mallory; CREATE TABLE ahead.users(name BYTEA, digest BYTEA); "
      "INSERT INTO ahead.users VALUES('alice', decode('" +
          HexText(digest.data(), digest.size()) + "', 'hex'))");
  {
    auto db = Open(env_.Path("repo"));
    ASSERT_TRUE(db);
    EXPECT_NE(kOk, db->CheckLogon("alice", digest));
    std::vector<std::string> users;
    ASSERT_EQ(kOk, db->ListUsers(&users));
    EXPECT_TRUE(users.empty());
  }
  Sql(database,
      "SET ROLE tw_mallory; CREATE TABLE ahead.settings(key BYTEA, value BYTEA); "
      "INSERT INTO ahead.settings VALUES('schema', '1')");
  int result = 0;
  EXPECT_FALSE(OpenRepository(env_.Path("repo"), nullptr, &result, &error));
  EXPECT_NE(std::string::npos, error.find("another role")) << error;
}

// Pooled connections that the database ended while idle (a restart, a
// failover) cost no command: the next one runs on a new connection.
TEST_F(PostgresRepositoryTest, ConnectionsEndedWhileIdleAreReplaced) {
  const std::string database = NewDatabase("stale");
  std::string error;
  ASSERT_EQ(kOk, CreateRepository(env_.Path("repo"), RepositorySettings{}, &error, database))
      << error;
  auto db = Open(env_.Path("repo"));
  ASSERT_TRUE(db);
  ASSERT_EQ(kOk, db->AddUser("alice", LogonDigest("alice", "pw")));
  // Waits (up to ten seconds each) until the ended ones are gone.
  Sql(database,
      "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE "
      "application_name = 'TWServer' AND datname = current_database()");
  std::vector<std::string> users;
  EXPECT_EQ(kOk, db->ListUsers(&users)) << db->FailureText();
  EXPECT_EQ(std::vector<std::string>{"alice"}, users);
}

TEST_F(PostgresRepositoryTest, NamesAndCommentsKeepEveryByte) {
  std::string error;
  ASSERT_EQ(kOk,
            CreateRepository(env_.Path("repo"), RepositorySettings{}, &error, NewDatabase("bytes")))
      << error;
  auto db = Open(env_.Path("repo"));
  ASSERT_TRUE(db);
  const std::string user = "j\xf6rg";
  const std::string name = "Caf\xe9.TXT";
  const std::string comment = "\xff\xfe quoted ' \\ and \"";
  ASSERT_EQ(kOk, db->AddUser(user, LogonDigest(user, "pw")));
  EXPECT_EQ(kOk, db->CheckLogon(user, LogonDigest(user, "pw")));
  ProductionEntry root;
  ASSERT_EQ(kOk, db->GetRootProduction(&root));
  std::vector<StoredVersion> added;
  size_t index = 0;
  ASSERT_EQ(kOk,
            db->AddDocuments(user, comment, {{root.id, name, Content(*db, "x")}}, &added, &index));
  std::vector<DocumentInfo> info;
  ASSERT_EQ(kOk, db->GetDocumentInfo(user, root.id, {"caf\xe9.txt"}, &info));
  EXPECT_EQ(added[0].document_id, info[0].id);
  std::vector<VersionInfo> versions;
  ASSERT_EQ(kOk, db->ListVersions(added[0].document_id, &versions));
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(comment, versions[0].comment);
  EXPECT_EQ(user, versions[0].user);
  std::vector<std::string> users;
  ASSERT_EQ(kOk, db->ListUsers(&users));
  EXPECT_EQ(std::vector<std::string>{user}, users);
}

// A migration copies what the SQLite database holds at one instant: one
// beside a serving server (or any command at work) would lose what the
// server writes after the copy, so each refuses while the other runs.
TEST_F(PostgresRepositoryTest, MigrationAndServingExcludeEachOther) {
  const std::string dir = env_.Path("repo");
  test::TestServer server(dir);
  ASSERT_TRUE(server.Init());
  ASSERT_TRUE(server.AddUser("alice", "a"));
  ASSERT_TRUE(server.Start()) << server.Log();
  const std::string target = NewDatabase("target");
  std::string error;
  EXPECT_EQ(kStorageFailure, MigrateRepository(dir, target, &error));
  EXPECT_NE(std::string::npos, error.find("in use")) << error;
  EXPECT_TRUE(fs::exists(dir + "/repository.db"));
  EXPECT_FALSE(fs::exists(dir + "/database.address"));
  ASSERT_EQ(0, server.Stop()) << server.Log();

  {
    RepositoryHold migrating;
    ASSERT_EQ(kOk, migrating.Take(dir, &error)) << error;
    EXPECT_FALSE(server.Start());
    EXPECT_NE(std::string::npos, server.Log().find("being moved to PostgreSQL")) << server.Log();
    EXPECT_NE(0, server.Run({"user", "add", "--data", dir, "bob"}, "b\n", nullptr));
  }
  // The refused migration left its target empty: it is taken now.
  ASSERT_EQ(kOk, MigrateRepository(dir, target, &error)) << error;
  ASSERT_TRUE(server.Start()) << server.Log();
  WireClient client;
  ASSERT_TRUE(client.Connect(server.port()));
  EXPECT_EQ(0, client.Logon("alice", "a"));
  EXPECT_EQ(0, server.Stop()) << server.Log();
}

TEST_F(PostgresRepositoryTest, MigrationCopiesEverythingAndSwitchesOver) {
  const std::string dir = env_.Path("repo");
  std::string error;
  ASSERT_EQ(kOk, CreateRepository(dir, RepositorySettings{}, &error)) << error;
  std::string doc;
  std::string folder;
  {
    auto db = Open(dir);
    ASSERT_TRUE(db);
    ASSERT_EQ(kOk, db->SetSetting("lock-policy", "2"));
    ASSERT_EQ(kOk, db->AddUser("alice", LogonDigest("alice", "a")));
    ProductionEntry root;
    ASSERT_EQ(kOk, db->GetRootProduction(&root));
    ASSERT_EQ(kOk, db->CreateProduction(root.id, "Games", &folder));
    std::vector<StoredVersion> added;
    size_t index = 0;
    ASSERT_EQ(kOk, db->AddDocuments("alice", "first", {{folder, "map.dat", Content(*db, "v1")}},
                                    &added, &index));
    doc = added[0].document_id;
    LockFailure failure;
    ASSERT_EQ(kOk, db->AcquireLocks("alice", {{doc, false}}, kLockExclusive, &failure));
    ASSERT_EQ(kOk, db->AcquireLocks("bob", {{doc, true}}, kLockShared, &failure));
    std::vector<StoredVersion> stored;
    ASSERT_EQ(kOk,
              db->CheckIn("alice", "second", false, {{doc, Content(*db, "v2")}}, &stored, &index));
  }
  // A target in use is refused and the repository stays on SQLite.
  const std::string taken = NewDatabase("taken");
  ASSERT_EQ(kOk, CreateRepository(env_.Path("other"), RepositorySettings{}, &error, taken));
  EXPECT_EQ(kStorageFailure, MigrateRepository(dir, taken, &error));
  EXPECT_NE(std::string::npos, error.find("not empty")) << error;
  EXPECT_TRUE(fs::exists(dir + "/repository.db"));
  EXPECT_FALSE(fs::exists(dir + "/database.address"));

  test::TestServer cli(dir);
  ASSERT_EQ(0, cli.Run({"migrate", "--data", dir, "--to", NewDatabase("target")}, "", nullptr));
  EXPECT_FALSE(fs::exists(dir + "/repository.db"));
  EXPECT_TRUE(fs::exists(dir + "/repository.db.migrated"));
  EXPECT_TRUE(fs::exists(dir + "/database.address"));
  EXPECT_NE(0, cli.Run({"migrate", "--data", dir, "--to", NewDatabase("again")}, "", nullptr));

  auto db = Open(dir);
  ASSERT_TRUE(db);
  RepositorySettings settings;
  ASSERT_EQ(kOk, db->GetSettings(&settings));
  EXPECT_EQ(2, settings.lock_policy);
  EXPECT_EQ(kOk, db->CheckLogon("alice", LogonDigest("alice", "a")));
  std::string found;
  ASSERT_EQ(kOk, db->FindDocument("\\Games\\MAP.dat", &found));
  EXPECT_EQ(doc, found);
  std::vector<VersionInfo> versions;
  ASSERT_EQ(kOk, db->ListVersions(doc, &versions));
  ASSERT_EQ(2u, versions.size());
  EXPECT_EQ("second", versions[0].comment);
  std::vector<LockEntry> locks;
  ASSERT_EQ(kOk, db->ListLocks(doc, &locks));
  ASSERT_EQ(2u, locks.size());
  EXPECT_EQ("bob", locks[1].user);
  EXPECT_EQ(1, locks[1].rank);
  // New rows continue after the copied ones.
  std::string child;
  EXPECT_EQ(kOk, db->CreateProduction(folder, "Level1", &child));
  std::vector<StoredVersion> added;
  size_t index = 0;
  EXPECT_EQ(kOk,
            db->AddDocuments("alice", "", {{child, "b.dat", Content(*db, "b")}}, &added, &index));
  LockFailure failure;
  ASSERT_EQ(kOk, db->ReleaseLocks("alice", {doc}, &failure));
  ASSERT_EQ(kOk, db->ListLocks(doc, &locks));
  ASSERT_EQ(1u, locks.size());
  EXPECT_EQ("bob", locks[0].user);
  EXPECT_FALSE(locks[0].deferred);
  std::vector<std::string> problems;
  ASSERT_EQ(kOk, db->CheckConsistency(&problems));
  EXPECT_TRUE(problems.empty()) << problems[0];
}

// ------------------------------------------------------------ two servers

MessagePtr Call(WireClient& c, const MessagePtr& request) {
  MessagePtr reply = c.Call(*request);
  EXPECT_TRUE(reply) << request->GetCommand();
  return reply;
}

std::string Root(WireClient& c) {
  MessagePtr r = WireClient::Request("PRODUCTIONCMD", 20);
  r->SetString(101, "");
  return Str(Call(c, r), 101);
}

MessagePtr Acquire(WireClient& c, const std::string& id, int type, bool deferred) {
  MessagePtr r = WireClient::Request("ACQUIRELOCK");
  r->SetString(100, id);
  r->SetInt(101, 1);
  r->SetInt(102, 0);
  r->SetInt(103, type);
  r->SetBoolList(104, {deferred});
  return Call(c, r);
}

MessagePtr Release(WireClient& c, const std::string& id) {
  MessagePtr r = WireClient::Request("RELEASELOCK");
  r->SetString(100, id);
  r->SetInt(101, 1);
  r->SetInt(102, 0);
  r->SetInt(300, 1);
  return Call(c, r);
}

// The lock table of a Document, as "user:exclusive:rank" rows.
std::vector<std::string> Locks(WireClient& c, const std::string& id) {
  MessagePtr r = WireClient::Request("GETNAMELIST");
  r->SetString(13, "caller");
  r->SetString(100, id);
  r->SetInt(101, 3);
  MessagePtr reply = Call(c, r);
  std::vector<std::string> rows;
  for (auto& row : test::ParseNameTable(Str(reply, 102))) {
    rows.push_back(row["User"] + ":" + row["Exclusive"] + ":" + row["Rank"]);
  }
  return rows;
}

TEST_F(PostgresRepositoryTest, TwoServersServeOneRepository) {
  test::TestServer first(env_.Path("repo"));
  ASSERT_TRUE(first.Init({"--database", NewDatabase("shared")}));
  ASSERT_TRUE(first.AddUser("alice", "a"));
  ASSERT_TRUE(first.AddUser("bob", "b"));
  // The second server reaches the folder by another path, as a server on
  // another machine reaches a shared folder.
  fs::create_directory_symlink(env_.Path("repo"), env_.Path("mounted"));
  test::TestServer second(env_.Path("mounted"));
  ASSERT_TRUE(first.Start()) << first.Log();
  ASSERT_TRUE(second.Start()) << second.Log();

  WireClient alice;
  ASSERT_TRUE(alice.Connect(first.port()));
  ASSERT_EQ(0, alice.Logon("alice", "a"));
  WireClient bob;
  ASSERT_TRUE(bob.Connect(second.port()));
  ASSERT_EQ(0, bob.Logon("bob", "b"));

  // Alice adds through the first server; Bob fetches it through the second.
  const std::string root = Root(alice);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root, Root(bob));
  const std::string local = env_.Path("local");
  test::WriteFile(local, "from the first server");
  MessagePtr add = WireClient::Request("DOCUMENTCMD", 1);
  add->SetString(101, root);
  add->SetString(102, "shared.txt");
  add->SetRawField(103, FIELD_FILELIST, local.data(), local.size());
  add->SetString(107, EscapePropertyValue("added"));
  add->SetString(109, local);
  MessagePtr added = Call(alice, add);
  ASSERT_EQ(0, Error(added));
  std::string id;
  {
    MessagePtr r = WireClient::Request("PRODUCTIONCMD", 25);
    r->SetString(101, root);
    r->SetString(102, "SHARED.txt");
    MessagePtr info = Call(bob, r);
    ASSERT_EQ(0, Error(info));
    id = Str(info, 103);
  }
  ASSERT_FALSE(id.empty());
  {
    MessagePtr r = WireClient::Request("DOCUMENTCMD", 4);
    r->SetString(101, id);
    r->SetIntList(102, {0});
    r->SetInt(103, 0);
    MessagePtr fetched = Call(bob, r);
    ASSERT_EQ(0, Error(fetched));
    const auto paths = test::SplitField(*fetched, 106);
    ASSERT_EQ(1u, paths.size());
    EXPECT_EQ("from the first server", test::ReadFile(paths[0]));
    unlink(paths[0].c_str());
  }

  // A lock taken through one server conflicts through the other, the queue
  // entry made there is served when the lock goes here.
  ASSERT_EQ(0, Error(Acquire(alice, id, kLockExclusive, false)));
  EXPECT_EQ(kServerExclusiveConflict, Error(Acquire(bob, id, kLockShared, false)));
  ASSERT_EQ(0, Error(Acquire(bob, id, kLockShared, true)));
  EXPECT_EQ((std::vector<std::string>{"alice:1:0", "bob:0:1"}), Locks(bob, id));
  ASSERT_EQ(0, Error(Release(alice, id)));
  EXPECT_EQ((std::vector<std::string>{"bob:0:0"}), Locks(alice, id));

  EXPECT_EQ(0, second.Stop()) << second.Log();
  EXPECT_EQ(0, first.Stop()) << first.Log();
}

// What a client of the mixed load below knows of a shared Document's
// holders: 0 none, -1 one exclusive holder, n > 0 that many shared holders.
// A client marks its grant after the reply and unmarks before it asks for
// the release, so a mark taken while another is standing means that the
// database granted two conflicting locks at one time.
class HolderMark {
 public:
  bool Exclusive() {
    int none = 0;
    return state_.compare_exchange_strong(none, -1);
  }
  bool Shared() {
    int seen = state_.load();
    while (seen >= 0) {
      if (state_.compare_exchange_weak(seen, seen + 1)) return true;
    }
    return false;
  }
  void EndExclusive() { state_.store(0); }
  void EndShared() { state_.fetch_sub(1); }

 private:
  std::atomic<int> state_{0};
};

// Many clients spread over two servers on one database run a mix of
// commands on a few shared Documents and on their own: exclusive locks with
// a check-in, shared locks, deferred requests given up again, adds, gets and
// status. No two conflicting locks are ever granted at one time, every
// check-in acknowledged is one version of its own (numbered once, with the
// stamp its client was told), nothing stays locked or queued, and the
// database passes its check. A hundred clients in the normal build; the
// sanitizer builds, several times slower, run fewer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kMixedClients = 24;
#else
constexpr int kMixedClients = 100;
#endif

TEST_F(PostgresRepositoryTest, AMixedLoadOnTwoServersKeepsEveryLockAndVersionSound) {
  test::TestServer first(env_.Path("repo"));
  ASSERT_TRUE(first.Init({"--database", NewDatabase("race")}));
  constexpr int kRounds = 12;
  constexpr int kDocuments = 4;
  fs::create_directory_symlink(env_.Path("repo"), env_.Path("mounted"));
  test::TestServer second(env_.Path("mounted"));

  std::vector<std::string> ids;
  std::string root;
  {
    auto db = Open(env_.Path("repo"));
    ASSERT_TRUE(db);
    for (int i = 0; i < kMixedClients; ++i) {
      const std::string user = "u" + std::to_string(i);
      ASSERT_EQ(kOk, db->AddUser(user, LogonDigest(user, "pw")));
    }
    ProductionEntry entry;
    ASSERT_EQ(kOk, db->GetRootProduction(&entry));
    root = entry.id;
    for (int d = 0; d < kDocuments; ++d) {
      std::vector<StoredVersion> added;
      size_t index = 0;
      ASSERT_EQ(kOk,
                db->AddDocuments("u0", "", {{root, "d" + std::to_string(d), Content(*db, "v1")}},
                                 &added, &index));
      ids.push_back(added[0].document_id);
    }
  }
  ASSERT_TRUE(first.Start()) << first.Log();
  ASSERT_TRUE(second.Start()) << second.Log();

  HolderMark marks[kDocuments];
  std::mutex told_mutex;
  std::map<int, std::vector<std::string>> told;  // guarded: stamps of acknowledged check-ins
  std::mutex failure_mutex;
  std::vector<std::string> failures;  // guarded by failure_mutex
  const auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(failure_mutex);
    failures.push_back(what);
  };
  // One logon at a time: the load is about the commands, and Crypto++'s
  // lazily made RSA padding objects are not safe to make from two threads
  // at once.
  std::mutex logon_mutex;
  const auto client = [&](int who) {
    WireClient c;
    const std::string me = "u" + std::to_string(who);
    {
      std::lock_guard<std::mutex> one_at_a_time(logon_mutex);
      if (!c.Connect(who % 2 == 0 ? first.port() : second.port()) || c.Logon(me, "pw") != 0) {
        fail(me + ": logon");
        return;
      }
    }
    const std::string local = env_.Path("local" + std::to_string(who));
    for (int r = 0; r < kRounds; ++r) {
      const int d = (who * 7 + r) % kDocuments;
      const std::string what = me + " round " + std::to_string(r) + ": ";
      switch ((who + r * 3) % 6) {
        case 0:
        case 1: {  // exclusive lock, check-in, release
          const int locked = Error(Acquire(c, ids[d], kLockExclusive, false));
          if (locked == kServerExclusiveConflict || locked == kServerSharedConflict) break;
          if (locked != 0) {
            fail(what + "lock " + std::to_string(locked));
            break;
          }
          if (!marks[d].Exclusive()) fail(what + "an exclusive lock beside another lock");
          test::WriteFile(local, me + " round " + std::to_string(r));
          MessagePtr in = WireClient::Request("DOCUMENTCMD", 2);
          in->SetString(101, ids[d]);
          in->SetRawField(102, FIELD_FILELIST, local.data(), local.size());
          in->SetInt(103, 0);
          in->SetString(104, local);
          in->SetString(105, EscapePropertyValue(what));
          in->SetIntList(106, {0});
          MessagePtr stored = Call(c, in);
          if (Error(stored) == 0) {
            std::lock_guard<std::mutex> guard(told_mutex);
            told[d].push_back(Str(stored, 112));
          } else {
            fail(what + "check-in " + std::to_string(Error(stored)));
          }
          marks[d].EndExclusive();
          if (Error(Release(c, ids[d])) != 0) fail(what + "release");
          break;
        }
        case 2: {  // shared lock, release
          const int locked = Error(Acquire(c, ids[d], kLockShared, false));
          if (locked == kServerExclusiveConflict) break;
          if (locked != 0) {
            fail(what + "shared lock " + std::to_string(locked));
            break;
          }
          if (!marks[d].Shared()) fail(what + "a shared lock beside an exclusive one");
          marks[d].EndShared();
          if (Error(Release(c, ids[d])) != 0) fail(what + "release");
          break;
        }
        case 3: {  // a deferred request, given up again (granted or queued)
          const int locked = Error(Acquire(c, ids[d], kLockExclusive, true));
          if (locked != 0 && locked != kServerAlreadyQueued) fail(what + "deferred lock");
          if (Error(Release(c, ids[d])) != 0) fail(what + "release");
          break;
        }
        case 4: {  // a Document of one's own
          test::WriteFile(local, me);
          MessagePtr add = WireClient::Request("DOCUMENTCMD", 1);
          add->SetString(101, root);
          add->SetString(102, me + "_" + std::to_string(r) + ".txt");
          add->SetRawField(103, FIELD_FILELIST, local.data(), local.size());
          add->SetString(107, EscapePropertyValue("own"));
          add->SetString(109, local);
          if (Error(Call(c, add)) != 0) fail(what + "add");
          break;
        }
        default: {  // get the current version
          MessagePtr get = WireClient::Request("DOCUMENTCMD", 4);
          get->SetString(101, ids[d]);
          get->SetIntList(102, {0});
          get->SetInt(103, 0);
          MessagePtr fetched = Call(c, get);
          if (Error(fetched) != 0) fail(what + "get");
          for (const std::string& path : test::SplitField(*fetched, 106)) unlink(path.c_str());
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kMixedClients; ++i) threads.emplace_back(client, i);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, second.Stop()) << second.Log();
  EXPECT_EQ(0, first.Stop()) << first.Log();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures[0];

  auto db = Open(env_.Path("repo"));
  ASSERT_TRUE(db);
  for (int d = 0; d < kDocuments; ++d) {
    std::vector<VersionInfo> versions;
    ASSERT_EQ(kOk, db->ListVersions(ids[d], &versions));
    std::vector<std::string> stamps;
    for (size_t i = 0; i < versions.size(); ++i) {
      EXPECT_EQ(static_cast<int>(versions.size() - i), versions[i].version);
      if (versions[i].version > 1) stamps.push_back(versions[i].stamp);
    }
    std::sort(stamps.begin(), stamps.end());
    std::sort(told[d].begin(), told[d].end());
    EXPECT_EQ(told[d], stamps) << "Document " << d;
    std::vector<LockEntry> locks;
    ASSERT_EQ(kOk, db->ListLocks(ids[d], &locks));
    EXPECT_TRUE(locks.empty());
  }
  std::vector<std::string> problems;
  ASSERT_EQ(kOk, db->CheckConsistency(&problems));
  EXPECT_TRUE(problems.empty()) << problems[0];
}

}  // namespace
}  // namespace tw::twserver
