/*
 * Prepares what a service's HTTP handlers work with: a state object for reading the chain and
 * perhaps broadcasting, and request bodies checked for format and size. `ServiceApiState::create`
 * takes one snapshot, refuses a removed or upgraded service by it, then hands that same snapshot
 * to the state, so checks and handler see the same data. For bodies, `body_format` picks protobuf
 * or JSON from the content type, and the matching reader collects the bytes or turns a failure
 * into a 400 error.
 */
#include "tarvel_builtin/api.h"

#include <fmt/format.h>

#include "tarvel/blockchain/schema.h"
#include "tarvel_base/panic.h"
#include "tarvel/runtime/dispatcher/schema.h"

namespace tarvel_builtin {
namespace {

tarvel_api::Error removed_service_error(const tarvel::InstanceDescriptor& instance) {
  return tarvel_api::Error(500).title("Service is gone").detail(fmt::format(
      "Service `{}` has been removed from the blockchain services, making it impossible to process HTTP handlers",
      instance.to_string()));
}

tarvel_api::Error upgraded_service_error(const tarvel::InstanceState& stored, const tarvel::ArtifactId& artifact) {
  return tarvel_api::Error(503)
      .title("Service has been upgraded, but its HTTP handlers are not rebooted yet")
      .detail(fmt::format("Service `{}` was upgraded to version {}, making it impossible to continue using HTTP "
                          "handlers from artifact `{}`. Depending on administrative actions, the server may be soon "
                          "rebooted with updated endpoints",
                          stored.spec.as_descriptor().to_string(), stored.effective_data_version().to_string(),
                          artifact.to_string()));
}

}  // namespace

tarvel_api::ApiResult<ServiceApiState> ServiceApiState::create(const tarvel::Blockchain& blockchain,
                                                                         const tarvel::InstanceDescriptor& instance,
                                                                         const tarvel::ArtifactId& artifact,
                                                                         tarvel_api::ApiAccess access) {
  auto snapshot = blockchain.snapshot();
  auto stored = tarvel::for_dispatcher(*snapshot).get_instance(instance.id);
  if (!stored) return std::unexpected(removed_service_error(instance));
  const auto associated = stored->associated_artifact();
  // An instance with no associated artifact is answered like one with a different artifact: 503,
  // since a reboot may bring fitting handlers. This test comes before the status test, so a
  // mismatch gives 503 even when the status is missing too.
  if (!associated || *associated != artifact) return std::unexpected(upgraded_service_error(*stored, artifact));
  if (!stored->status) return std::unexpected(removed_service_error(instance));
  // Stays empty for public access, and `broadcaster()` panics on that.
  std::optional<Broadcaster> broadcaster;
  if (access == tarvel_api::ApiAccess::Private) {
    broadcaster.emplace(instance, blockchain.shared_service_keypair(), blockchain.sender());
  }
  // `stored` is given up only here, after the last check that reads it.
  return ServiceApiState(instance, std::move(broadcaster), std::move(snapshot), std::move(*stored->status));
}

// An empty result means this node cannot broadcast now: the service is not active, or the node's
// service key is not a validator's in the snapshot. Calling it on a state made for public access
// is a programming error and panics.
std::optional<Broadcaster> ServiceApiState::broadcaster() const {
  if (!broadcaster_) tarvel::panic(PUBLIC_BROADCASTER);
  if (!status_.is_active()) return std::nullopt;
  const tarvel::SnapshotSchema core(snapshot_.get());
  if (!core.validator_id(broadcaster_->service_keypair().public_key())) return std::nullopt;
  return broadcaster_;
}

tarvel_api::ApiBuilder ServiceApiBuilder::into_api_builder() && {
  tarvel_api::ApiBuilder builder;
  builder.public_scope() = std::move(public_scope_).into_inner();
  builder.private_scope() = std::move(private_scope_).into_inner();
  return builder;
}

namespace detail {

// Cuts parameters and surrounding blanks from the header: "application/json ; charset=utf-8" gives
// "application/json". Letter case is kept, so `body_format` refuses "Application/JSON".
std::string media_type(std::optional<std::string_view> content_type) {
  if (!content_type) return {};
  for (const char c : *content_type) {
    const auto byte = static_cast<unsigned char>(c);
    // One control byte other than tab, or one byte above 0x7e, makes the whole header count as
    // absent.
    if ((byte < 0x20 && byte != '\t') || byte > 0x7e) return {};
  }
  // Without a ';', `find` gives `npos` and `substr` keeps the whole text.
  std::string_view type = content_type->substr(0, content_type->find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!type.empty() && blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && blank(type.back())) type.remove_suffix(1);
  return std::string(type);
}

tarvel_api::ApiResult<BodyFormat> body_format(const tarvel_api::Request& request) {
  const std::string type = media_type(request.headers.get("content-type"));
  if (type == "application/octet-stream") return BodyFormat::Protobuf;
  if (type == "application/json") return BodyFormat::Json;
  // A missing or unreadable header ends here too, with an empty type in the message.
  return std::unexpected(tarvel_api::Error::bad_request().title("Invalid content type").detail(fmt::format(
      "Invalid content type: {}. Use `application/json` or `application/octet-stream`", type)));
}

tarvel_api::Error protobuf_error(std::string_view title, std::string_view detail) {
  return tarvel_api::Error::bad_request().title(title).detail(detail);
}

// The coroutine owns `body` by value, so the stream stays alive while the read is suspended.
boost::asio::awaitable<tarvel_api::ApiResult<tarvel_crypto::Bytes>> read_protobuf_body(
    std::unique_ptr<tarvel_api::BodyStream> body) {
  auto bytes = co_await body->read_all(tarvel_api::DEFAULT_PAYLOAD_SIZE);
  if (!bytes) {
    const auto& error = bytes.error();
    const std::string detail =
        error.kind == tarvel_api::BodyStream::ReadError::Kind::TooLarge
            ? fmt::format("Payload reached size limit of {} bytes", tarvel_api::DEFAULT_PAYLOAD_SIZE)
            : error.text;
    co_return std::unexpected(protobuf_error("Cannot read Protobuf from request body", detail));
  }
  co_return std::move(*bytes);
}

boost::asio::awaitable<tarvel_api::ApiResult<tarvel_crypto::Bytes>> read_json_body(
    tarvel_api::Request request, std::unique_ptr<tarvel_api::BodyStream> body) {
  auto bytes = co_await tarvel_api::internal::read_json_payload(std::move(request), std::move(body));
  // JSON failures share the 400 form of protobuf ones; the title tells them apart.
  if (!bytes) co_return std::unexpected(protobuf_error("Cannot read JSON from request body", bytes.error()));
  co_return std::move(*bytes);
}

}  // namespace detail
}  // namespace tarvel_builtin
