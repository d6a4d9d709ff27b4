#pragma once
// The supervisor's schema: its fourteen indexes, opened together under the
// supervisor's name as prefix ("supervisor." + each name).
//
// Opened over the fork of a call (transactions, `initialize`, `apply_config`
// and the block hooks: every index writable, missing ones created) or over a
// snapshot (the after-commit hook and HTTP handlers: missing ones read as
// empty). The proof entries and proof maps add to the state hash; the plain
// entries and the value sets do not. A schema lives no longer than the call
// or snapshot it was opened on, and is used by one thread at a time.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "tarvel/runtime/types.h"
#include "tarvel_crypto/crypto.h"
#include "tarvel_merkledb/access.h"
#include "tarvel_merkledb/indexes/entry.h"
#include "tarvel_merkledb/indexes/proof_entry.h"
#include "tarvel_merkledb/indexes/proof_map.h"
#include "tarvel_merkledb/indexes/value_set.h"
#include "tarvel_supervisor/multisig.h"
#include "tarvel_supervisor/proto_structures.h"

namespace tarvel_supervisor {

// The instance name of the supervisor, also the prefix of its indexes.
inline constexpr std::string_view SUPERVISOR_NAME = "supervisor";

// The index names, in the order the schema opens them.
namespace index_name {
inline constexpr std::string_view CONFIGURATION = "configuration";
inline constexpr std::string_view PENDING_PROPOSAL = "pending_proposal";
inline constexpr std::string_view VACANT_INSTANCE_ID = "vacant_instance_id";
inline constexpr std::string_view DEPLOY_REQUESTS = "deploy_requests";
inline constexpr std::string_view DEPLOY_CONFIRMATIONS = "deploy_confirmations";
inline constexpr std::string_view DEPLOY_STATES = "deploy_states";
inline constexpr std::string_view PENDING_DEPLOYMENTS = "pending_deployments";
inline constexpr std::string_view CONFIG_CONFIRMS = "config_confirms";
inline constexpr std::string_view CONFIGURATION_NUMBER = "configuration_number";
inline constexpr std::string_view MIGRATION_REQUESTS = "migration_requests";
inline constexpr std::string_view MIGRATION_STATES = "migration_states";
inline constexpr std::string_view MIGRATION_CONFIRMATIONS = "migration_confirmations";
inline constexpr std::string_view PENDING_MIGRATIONS = "pending_migrations";
inline constexpr std::string_view MIGRATIONS_TO_FLUSH = "migrations_to_flush";
}  // namespace index_name

// The indexes over raw access `T` (a `Fork*` or a snapshot handle).
template <tarvel_merkledb::RawAccess T>
struct SchemaImpl {
  // The supervisor's current configuration.
  tarvel_merkledb::ProofEntry<T, SupervisorConfig> configuration;
  // The proposal now collecting votes, with its hash.
  tarvel_merkledb::ProofEntry<T, ConfigProposalWithHash> pending_proposal;
  // The id the next service started by a configuration change gets.
  tarvel_merkledb::Entry<T, tarvel::InstanceId> vacant_instance_id;
  // Validators that sent each deploy request.
  MultisigIndex<T, DeployRequest> deploy_requests;
  // Validators that reported a successful deployment of each request.
  MultisigIndex<T, DeployRequest> deploy_confirmations;
  tarvel_merkledb::ProofMapIndex<T, DeployRequest, AsyncEventState> deploy_states;
  // The approved request whose deployment is under way, per artifact.
  tarvel_merkledb::ProofMapIndex<T, tarvel::ArtifactId, DeployRequest> pending_deployments;
  // Validators that confirmed the proposal with each hash.
  MultisigIndex<T, tarvel_crypto::Hash> config_confirms;
  // The number of proposals registered so far; absent is 0.
  tarvel_merkledb::Entry<T, std::uint64_t> configuration_number;
  MultisigIndex<T, MigrationRequest> migration_requests;
  tarvel_merkledb::ProofMapIndex<T, MigrationRequest, MigrationState> migration_states;
  MultisigIndex<T, MigrationRequest> migration_confirmations;
  // Started migrations whose outcome is still open.
  tarvel_merkledb::ValueSetIndex<T, MigrationRequest> pending_migrations;
  // Migrations committed in the dispatcher, flushed at the next block.
  tarvel_merkledb::ValueSetIndex<T, MigrationRequest> migrations_to_flush;

  // Opens the fourteen indexes in the order above from an access already
  // prefixed with the supervisor's name; the first failure (an index of
  // another type under one of the names) is the error.
  template <typename A>
    requires std::same_as<tarvel_merkledb::AccessBase<A>, T>
  static std::expected<SchemaImpl, tarvel_merkledb::AccessError> from_root(const A& access);
};

// The stored configuration; stops with "Supervisor entity was not
// configured; unable to load configuration" when there is none.
template <tarvel_merkledb::RawAccess T>
SupervisorConfig load_config(const SchemaImpl<T>& schema);

// `SchemaImpl::from_root` for the callers, none of which expects an error:
// stops the call with "MerkleDB error: " and the error's text.
template <typename A>
SchemaImpl<tarvel_merkledb::AccessBase<A>> open_schema(const A& access) {
  auto schema = SchemaImpl<tarvel_merkledb::AccessBase<A>>::from_root(access);
  if (!schema) tarvel_merkledb::detail::access_error_stop(schema.error());
  return std::move(*schema);
}

namespace detail {
[[noreturn]] void not_configured_stop();

template <typename I, typename A>
std::expected<I, tarvel_merkledb::AccessError> open_index(const A& access, std::string_view name) {
  return I::from_access(access, tarvel_merkledb::IndexAddress::from_root(name));
}
}  // namespace detail

template <tarvel_merkledb::RawAccess T>
template <typename A>
  requires std::same_as<tarvel_merkledb::AccessBase<A>, T>
std::expected<SchemaImpl<T>, tarvel_merkledb::AccessError> SchemaImpl<T>::from_root(const A& access) {
  namespace n = index_name;
  using detail::open_index;
  auto configuration = open_index<decltype(SchemaImpl::configuration)>(access, n::CONFIGURATION);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  auto pending_proposal = open_index<decltype(SchemaImpl::pending_proposal)>(access, n::PENDING_PROPOSAL);
  if (!pending_proposal) return std::unexpected(std::move(pending_proposal.error()));
  auto vacant_instance_id = open_index<decltype(SchemaImpl::vacant_instance_id)>(access, n::VACANT_INSTANCE_ID);
  if (!vacant_instance_id) return std::unexpected(std::move(vacant_instance_id.error()));
  auto deploy_requests = open_index<decltype(SchemaImpl::deploy_requests)>(access, n::DEPLOY_REQUESTS);
  if (!deploy_requests) return std::unexpected(std::move(deploy_requests.error()));
  auto deploy_confirmations = open_index<decltype(SchemaImpl::deploy_confirmations)>(access, n::DEPLOY_CONFIRMATIONS);
  if (!deploy_confirmations) return std::unexpected(std::move(deploy_confirmations.error()));
  auto deploy_states = open_index<decltype(SchemaImpl::deploy_states)>(access, n::DEPLOY_STATES);
  if (!deploy_states) return std::unexpected(std::move(deploy_states.error()));
  auto pending_deployments = open_index<decltype(SchemaImpl::pending_deployments)>(access, n::PENDING_DEPLOYMENTS);
  if (!pending_deployments) return std::unexpected(std::move(pending_deployments.error()));
  auto config_confirms = open_index<decltype(SchemaImpl::config_confirms)>(access, n::CONFIG_CONFIRMS);
  if (!config_confirms) return std::unexpected(std::move(config_confirms.error()));
  auto configuration_number = open_index<decltype(SchemaImpl::configuration_number)>(access, n::CONFIGURATION_NUMBER);
  if (!configuration_number) return std::unexpected(std::move(configuration_number.error()));
  auto migration_requests = open_index<decltype(SchemaImpl::migration_requests)>(access, n::MIGRATION_REQUESTS);
  if (!migration_requests) return std::unexpected(std::move(migration_requests.error()));
  auto migration_states = open_index<decltype(SchemaImpl::migration_states)>(access, n::MIGRATION_STATES);
  if (!migration_states) return std::unexpected(std::move(migration_states.error()));
  auto migration_confirmations =
      open_index<decltype(SchemaImpl::migration_confirmations)>(access, n::MIGRATION_CONFIRMATIONS);
  if (!migration_confirmations) return std::unexpected(std::move(migration_confirmations.error()));
  auto pending_migrations = open_index<decltype(SchemaImpl::pending_migrations)>(access, n::PENDING_MIGRATIONS);
  if (!pending_migrations) return std::unexpected(std::move(pending_migrations.error()));
  auto migrations_to_flush = open_index<decltype(SchemaImpl::migrations_to_flush)>(access, n::MIGRATIONS_TO_FLUSH);
  if (!migrations_to_flush) return std::unexpected(std::move(migrations_to_flush.error()));
  return SchemaImpl{
      std::move(*configuration),       std::move(*pending_proposal),     std::move(*vacant_instance_id),
      std::move(*deploy_requests),     std::move(*deploy_confirmations), std::move(*deploy_states),
      std::move(*pending_deployments), std::move(*config_confirms),      std::move(*configuration_number),
      std::move(*migration_requests),  std::move(*migration_states),     std::move(*migration_confirmations),
      std::move(*pending_migrations),  std::move(*migrations_to_flush)};
}

template <tarvel_merkledb::RawAccess T>
SupervisorConfig load_config(const SchemaImpl<T>& schema) {
  auto config = schema.configuration.get();
  if (!config) detail::not_configured_stop();
  return std::move(*config);
}

}  // namespace tarvel_supervisor
