// The `maintenance` command: its action subcommands, and both actions on a
// real database: what they remove, that a refused name or a held database
// changes no row, and the order of loading and opening.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_support.h"
#include "parse_support.h"
#include "rocksdb_inspector.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_cli/command/maintenance.h"
#include "tarvel_cli/io.h"
#include "tarvel_merkledb/access/extensions.h"
#include "tarvel_merkledb/backends/rocksdb.h"
#include "tarvel_merkledb/migration.h"
#include "tarvel_node/consensus/schema.h"
#include "tarvel_testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tarvel_cli::ClearCache;
using tarvel_cli::Maintenance;
using tarvel_cli::RestartMigration;
using tarvel_merkledb::Fork;
using tarvel_merkledb::IndexAddress;
using tarvel_merkledb::RocksDB;
using ParsedMaintenance = tarvel_cli_testing::Parsed<Maintenance>;

// Actions are compared by value, so the parsed service name counts as well as the kind of action.
// The shared options come before the action's name on the command line.
TEST(MaintenanceOptions, Actions) {
  {
    ParsedMaintenance p;
    const Maintenance m = p.command({"-c", "n/node.toml", "-d", "db", "clear-cache"});
    EXPECT_EQ(m.args.node_config, "n/node.toml");
    EXPECT_EQ(m.args.db_path, "db");
    EXPECT_EQ(m.args.action, tarvel_cli::MaintenanceAction(ClearCache{}));
  }
  {
    ParsedMaintenance p;
    const Maintenance m = p.command({"--node-config", "c", "--db-path", "d", "restart-migration", "explorer"});
    EXPECT_EQ(m.args.action, tarvel_cli::MaintenanceAction(RestartMigration{"explorer"}));
  }
  // A group takes a subcommand, unlike the two generate commands, whose tests expect false here.
  // Leaving out the action is therefore answered with help and not treated as an error.
  EXPECT_TRUE(Maintenance::is_group());

  // No action: the command's help.
  ParsedMaintenance none;
  const std::string help = none.answer({"-c", "c", "-d", "d"});
  EXPECT_NE(help.find("Perform different maintenance actions"), std::string::npos) << help;
  EXPECT_NE(help.find("Available maintenance actions"), std::string::npos) << help;
  EXPECT_NE(help.find("Clear consensus messages cache"), std::string::npos) << help;
  EXPECT_NE(help.find("Restart migration script"), std::string::npos) << help;

  ParsedMaintenance missing;
  EXPECT_NE(missing.parse({"-c", "c", "-d", "d", "restart-migration"}).find("service-name is required"),
            std::string::npos);
  ParsedMaintenance restart_help;
  // The request for help wins over the missing service name, which on its own is the error checked
  // just above.
  EXPECT_NE(restart_help.answer({"-c", "c", "-d", "d", "restart-migration", "--help"})
                .find("Name of the service for migration restart, e.g. \"explorer\" or \"my-service\""),
            std::string::npos);
  // The version is answered at the top level and inside each action, and it needs neither the
  // required options nor the service name.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--version"}, {"-c", "c", "-d", "d", "clear-cache", "--version"},
           {"-c", "c", "-d", "d", "restart-migration", "-V"}}) {
    ParsedMaintenance p;
    EXPECT_EQ(p.answer(words), "1.0.0");
  }
}

// A stopped node's database holding a cached consensus message, a finished
// migration of "svc" with its local result, and live data.
class MaintenanceCommand : public ::testing::Test {
 protected:
  // The state is built in three steps: a first commit with live data and a cached message, then
  // the migration, then a commit that records the migration's result. Each action is meant to
  // remove one part of this, and the tests check that the other parts survive.
  void SetUp() override {
    ASSERT_TRUE(tarvel_cli::save_config_file(tarvel_cli_testing::node_config(), config_path()));
    auto opened = RocksDB::open(db_path(), tarvel_merkledb::DbOptions{});
    ASSERT_TRUE(opened);
    // This handle is local to SetUp, so the database is closed again before a test runs its
    // command. Left open, it would make the command fail on the lock, as RefusalsChangeNoRow
    // shows.
    std::shared_ptr<tarvel_merkledb::Database> db = RocksDB::into_shared(std::move(*opened));
    commit(*db, [](Fork& fork) {
      using Value = std::uint64_t;
      // This is the live index. The migration writes under the same name but to a separate index,
      // so "old" must still read 1 after a restart.
      tarvel_merkledb::get_proof_map<std::string, Value>(&fork, "svc.data").put("old", 1);
      // The fixed seed, a 7 followed by zeros, gives the same key pair on each run.
      const auto pair = tarvel_crypto::KeyPair::from_seed(tarvel_crypto::Seed(std::array<std::uint8_t, 32>{7}));
      auto prevote = tarvel::Verified<tarvel_node::Prevote>::from_value(
          tarvel_node::Prevote{tarvel::ValidatorId{0}, tarvel::Height{1}, tarvel::Round{2}, {}, tarvel::Round{}},
          pair.public_key(), pair.secret_key());
      // Besides the message, round 2 is stored apart from the cache. stored_round() must still
      // return it after the cache has been cleared.
      tarvel_node::NodeSchema<Fork*>(&fork).save_message(tarvel::Round{2},
                                                         tarvel_node::Message{tarvel_node::Consensus{prevote}});
    });
    auto [helper, handle] = tarvel_merkledb::MigrationHelper::with_handle(db, "svc");
    using Value = std::uint64_t;
    // The last argument, true, addresses the migrated version of "svc.data" and not the live one.
    // Without it the write would go to the live data, and the restart test could not tell the two
    // apart.
    tarvel_merkledb::get_proof_map<std::string, Value>(&helper.fork(), IndexAddress("svc.data", std::nullopt, true))
        .put("new", 2);
    // Finishing consumes the helper and returns a hash, which the commit below records as the
    // local result for "svc". The live data is not replaced at this point.
    auto hash = std::move(helper).finish();
    ASSERT_TRUE(hash);
    commit(*db, [&](Fork& fork) {
      tarvel::Schema<Fork*>(&fork).add_local_migration_result("svc", tarvel::MigrationStatus{*hash});
    });
  }

  // Changes stay in the fork until its patch is merged, so nothing is stored if the merge is left
  // out. The return type has to be void because ASSERT_TRUE leaves the function with a plain
  // return.
  static void commit(tarvel_merkledb::Database& db, const std::function<void(Fork&)>& change) {
    Fork fork = db.fork();
    change(fork);
    ASSERT_TRUE(db.merge_sync(std::move(fork).into_patch()));
  }

  fs::path config_path() const { return dir_.path() / "node.toml"; }
  fs::path db_path() const { return dir_.path() / "db"; }

  // The result points at the valid configuration and database from SetUp, and tests of bad paths
  // overwrite the fields afterwards.
  Maintenance command(tarvel_cli::MaintenanceAction action) const {
    Maintenance m;
    m.args.node_config = config_path();
    m.args.db_path = db_path();
    m.args.action = std::move(action);
    return m;
  }

  // Reads the database after the command, through the engine.
  template <typename F>
  auto read(F&& body) const {
    // The database is opened for one read and closed on return, so the next command finds it free.
    // The snapshot is declared after the database and is therefore destroyed before it. The body
    // must return a plain value, since anything that points into the snapshot would dangle.
    auto db = RocksDB::open(db_path(), tarvel_merkledb::DbOptions{}).value();
    auto snapshot = db->snapshot();
    return body(snapshot.get());
  }
  std::uint64_t cached_messages() const {
    return read([](const tarvel_merkledb::Snapshot* s) {
      return tarvel_node::NodeSchema<const tarvel_merkledb::Snapshot*>(s).consensus_messages_cache().len();
    });
  }
  tarvel::Round stored_round() const {
    return read([](const tarvel_merkledb::Snapshot* s) {
      return tarvel_node::NodeSchema<const tarvel_merkledb::Snapshot*>(s).consensus_round();
    });
  }
  bool has_migration_result() const {
    return read([](const tarvel_merkledb::Snapshot* s) {
      return tarvel::Schema<const tarvel_merkledb::Snapshot*>(s).local_migration_result("svc").has_value();
    });
  }

  tarvel_testing::TempDir dir_{"cli-maintenance"};
};

TEST_F(MaintenanceCommand, ClearCacheEmptiesTheCacheOnly) {
  // The starting count is checked first, because a zero after the command would prove nothing if
  // the fixture had stored no message.
  ASSERT_EQ(cached_messages(), 1u);
  auto outcome = command(ClearCache{}).execute();
  ASSERT_TRUE(outcome) << outcome.error().debug_string();
  const auto& done = std::get<tarvel_cli::MaintenanceDone>(*outcome);
  EXPECT_EQ(done.node_config_path, config_path());
  EXPECT_EQ(done.db_path, db_path());
  EXPECT_EQ(done.action, tarvel_cli::MaintenanceAction(ClearCache{}));
  EXPECT_EQ(cached_messages(), 0u);
  // The round and the migration result lie outside the message cache and must survive. A command
  // that wiped more than the cache would fail here.
  EXPECT_EQ(stored_round(), tarvel::Round{2});
  EXPECT_TRUE(has_migration_result());
  // Again on an empty cache.
  ASSERT_TRUE(command(ClearCache{}).execute());
  EXPECT_EQ(cached_messages(), 0u);
}

TEST_F(MaintenanceCommand, RestartMigrationDropsTheMigrationAndItsResult) {
  ASSERT_TRUE(has_migration_result());
  auto outcome = command(RestartMigration{"svc"}).execute();
  ASSERT_TRUE(outcome) << outcome.error().debug_string();
  EXPECT_EQ(std::get<tarvel_cli::MaintenanceDone>(*outcome).action,
            tarvel_cli::MaintenanceAction(RestartMigration{"svc"}));
  EXPECT_FALSE(has_migration_result());
  read([](const tarvel_merkledb::Snapshot* s) {
    using Map = std::uint64_t;
    // The same address as in SetUp is read again: the migrated "new" must be gone, while the live
    // "old" keeps its value. Dropping the wrong one of the two would lose the service's data.
    auto migrated = tarvel_merkledb::get_proof_map<std::string, Map>(s, IndexAddress("svc.data", std::nullopt, true));
    EXPECT_FALSE(migrated.contains("new"));
    auto live = tarvel_merkledb::get_proof_map<std::string, Map>(s, "svc.data");
    EXPECT_EQ(live.get("old"), std::optional<std::uint64_t>(1));
    return 0;
  });
  // Restarting a migration leaves the consensus messages alone, just as clearing the cache leaves
  // the migration result alone.
  EXPECT_EQ(cached_messages(), 1u);
  // A service that never migrated.
  EXPECT_TRUE(command(RestartMigration{"explorer"}).execute());
}

TEST_F(MaintenanceCommand, RefusalsChangeNoRow) {
  // The dump taken here is the reference for both kinds of refusal below, a bad service name and a
  // database that is already open.
  const auto before = tarvel_merkledb::test::dump(db_path());
  struct Case {
    std::string name;
    std::string message;
  };
  // A dot joins the service to its index in names such as "svc.data", so it cannot be part of a
  // service name. The empty name has a message of its own, since it contains no wrong character to
  // report.
  for (const Case& c : std::vector<Case>{
           {"my.service", "Invalid characters used in name (my.service). Use a-zA-Z0-9 and _-"},
           {"my service", "Invalid characters used in name (my service). Use a-zA-Z0-9 and _-"},
           {"", "Index name must not be empty"},
       }) {
    auto outcome = command(RestartMigration{c.name}).execute();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().debug_string(), c.message);
  }
  EXPECT_EQ(tarvel_merkledb::test::dump(db_path()), before);

  // A database held open by someone else.
  {
    // The handle lives in its own block, so it is closed before the second comparison reads the
    // database again.
    auto held = RocksDB::open(db_path(), tarvel_merkledb::DbOptions{});
    ASSERT_TRUE(held);
    auto outcome = command(ClearCache{}).execute();
    ASSERT_FALSE(outcome);
    // Just the word "lock" is matched, which leaves the rest of the message free to vary.
    EXPECT_NE(outcome.error().top_line().find("lock"), std::string::npos) << outcome.error().top_line();
  }
  EXPECT_EQ(tarvel_merkledb::test::dump(db_path()), before);
}

// A mistyped --db-path must not get a new, empty database that the command
// then reports as maintained.
TEST_F(MaintenanceCommand, APathWithoutADatabaseFailsAndCreatesNothing) {
  const fs::path missing = dir_.path() / "dbb";
  const fs::path empty = dir_.path() / "empty";
  const fs::path file = dir_.path() / "file";
  fs::create_directory(empty);
  { std::ofstream(file) << "not a database"; }
  struct Case {
    fs::path path;
    std::string reason;
  };
  const std::string hint = " (check --db-path: maintenance works on the database of a stopped node)";
  // A missing path, a path below a missing one and a regular file share one reason, because none
  // of them is a directory. The empty directory does exist, so it gets a different reason.
  for (const Case& c : std::vector<Case>{{missing, ": there is no such directory"},
                                         {missing / "nested", ": there is no such directory"},
                                         {file, ": there is no such directory"},
                                         {empty, ": the directory holds no database"}}) {
    // Both actions run against each path, as the check must not depend on which action was chosen.
    for (const tarvel_cli::MaintenanceAction& action :
         std::vector<tarvel_cli::MaintenanceAction>{ClearCache{}, RestartMigration{"svc"}}) {
      // The assertions below are the same for all eight combinations, so the trace adds the path
      // that a failure belongs to.
      SCOPED_TRACE(c.path.string());
      Maintenance m = command(action);
      m.args.db_path = c.path;
      auto outcome = std::move(m).execute();
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().debug_string(), "No database at " + c.path.string() + c.reason + hint);
    }
  }
  // This also covers the nested path, which could not have been created without its parent.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(empty));
  EXPECT_TRUE(fs::is_regular_file(file));
  // The real database is still found.
  EXPECT_TRUE(command(ClearCache{}).execute());
}

TEST_F(MaintenanceCommand, ConfigurationLoadsBeforeTheDatabaseOpens) {
  Maintenance m = command(ClearCache{});
  // The configuration and the database path are both wrong here, so the error that is reported
  // shows which of the two is looked at first.
  m.args.node_config = dir_.path() / "none.toml";
  m.args.db_path = dir_.path() / "other-db";
  auto outcome = std::move(m).execute();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().top_line(), "loading config from " + (dir_.path() / "none.toml").string());
  // The database path must stay untouched when the configuration fails to load.
  EXPECT_FALSE(fs::exists(dir_.path() / "other-db"));
}

}  // namespace
