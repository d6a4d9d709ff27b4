#include "tarvel_supervisor/transactions.h"

#include <fmt/core.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel/runtime/dispatcher/schema.h"
#include "tarvel_supervisor/supervisor.h"

namespace tarvel_supervisor {

namespace mdb = tarvel_merkledb;
using tarvel::ExecutionContext;
using tarvel::InstanceState;

namespace {

std::unexpected<ExecutionError> unauthorized() {
  return std::unexpected(tarvel::to_execution_error(tarvel::CommonError::CallerNotAuthorized));
}

std::unexpected<ExecutionError> malformed(std::string description) {
  return std::unexpected(tarvel::with_description(ConfigurationError::MalformedProposal, std::move(description)));
}

std::optional<InstanceState> instance(const ExecutionContext& context, tarvel::InstanceQuery query) {
  return tarvel::Schema<mdb::ReadonlyFork>(context.data().fork().readonly()).get_instance(query);
}

}  // namespace

std::expected<tarvel_crypto::PublicKey, ExecutionError> get_validator(const ExecutionContext& context) {
  const auto author = context.caller().author();
  if (!author) return unauthorized();
  const tarvel::CoreSchema<mdb::ReadonlyFork> core(context.data().fork().readonly());
  if (!core.validator_id(*author)) return unauthorized();
  return *author;
}

std::expected<InstanceState, ExecutionError> get_instance(const ExecutionContext& context, tarvel::InstanceId id) {
  auto state = instance(context, id);
  if (!state) return malformed(fmt::format("Instance with ID {} is absent from the blockchain", id));
  return std::move(*state);
}

std::expected<InstanceState, ExecutionError> validate_status(
    const ExecutionContext& context, tarvel::InstanceId id, std::string_view action,
    const std::function<bool(const tarvel::InstanceStatus&)>& predicate) {
  auto state = get_instance(context, id);
  if (!state) return state;
  const auto& status = state->status;
  if (!status || !predicate(*status)) {
    return malformed(fmt::format("Discarded an attempt to {} service `{}` with inappropriate status ({})", action,
                                 state->spec.name, tarvel::status_text(status)));
  }
  return state;
}

std::expected<InstanceState, ExecutionError> get_instance_by_name(const ExecutionContext& context,
                                                                  std::string_view name) {
  auto state = instance(context, name);
  if (!state) return malformed(fmt::format("Instance with name `{}` is absent from blockchain", name));
  return std::move(*state);
}

}  // namespace tarvel_supervisor
