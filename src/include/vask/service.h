#pragma once
// The registry service: its transactions keep users, their privileges and
// registered documents in the instance's schema ("vask/schema.h"), its
// constructor and the supervisor's `Configure` set the administrators, and
// its HTTP endpoints read what the transactions wrote.
//
// `VaskService` holds no state: every instance behaves alike and all data
// lives in the instance's namespace. The runtime calls it from the block
// thread only. The checks on a transaction's author apply when the caller
// is a transaction; calls from another service or from the blockchain skip
// them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/runtime/error.h"
#include "tarvel/runtime/execution_context.h"
#include "tarvel/runtime/types.h"
#include "tarvel_builtin/service.h"
#include "vask/schema.h"
#include "vask/transactions.h"

namespace vask {

using tarvel::CallResult;
using tarvel::ExecutionContext;

inline constexpr std::string_view ARTIFACT_NAME = "vask";
inline constexpr std::string_view ARTIFACT_VERSION = "1.0.0";

// Method ids of the service's own interface.
namespace method {
inline constexpr std::uint32_t ADD_USER = 1;
inline constexpr std::uint32_t UPLOAD = 2;
inline constexpr std::uint32_t REMOVE_USER = 3;
inline constexpr std::uint32_t SET_PRIVILEGES = 4;
}  // namespace method

class VaskService final : public tarvel_builtin::Service {
 public:
  // Stores the configuration decoded from `parameters` (empty bytes: no
  // administrators); bytes that do not decode are common error 3.
  CallResult initialize(ExecutionContext& context, std::vector<std::uint8_t> parameters) override;
  // Registers the registry's HTTP endpoints.
  void wire_api(tarvel_builtin::ServiceApiBuilder& builder) override;
  // "VaskService".
  std::string debug_string() const override { return "VaskService"; }
  // "" to the four transactions (ids 1 to 4), "tarvel.Configure" to
  // `verify_config` (0) and `apply_config` (1); another name is common
  // error 0, another id common error 1, arguments that do not decode common
  // error 3 with the decoder's text.
  CallResult call(ExecutionContext& context, std::uint32_t method_id, tarvel_crypto::ByteSpan arguments) override;

  // 1: a user registers themselves, without privileges. The signer must be
  // the new key (6); the key must be new (4).
  CallResult add_user(ExecutionContext& context, NewUser argument);
  // 2: registers a document under its content hash. The signer must be
  // allowed to upload (8) and be the document's author (9); the hash must
  // be new (3). Stops with "Not a transaction" outside a transaction.
  CallResult upload(ExecutionContext& context, DocumentInfo argument);
  // 3: an administrator (5) removes a stored user (7); their documents stay.
  CallResult remove_user(ExecutionContext& context, RemoveUser argument);
  // 4: an administrator (5) replaces a stored user's (7) privileges.
  CallResult set_privileges(ExecutionContext& context, SetPrivileges argument);

  // `Configure` 0: every configuration is accepted; writes nothing.
  CallResult verify_config(ExecutionContext& context, Config config);
  // `Configure` 1: replaces the administrators.
  CallResult apply_config(ExecutionContext& context, Config config);
};

// The registry artifact 0:vask:1.0.0. Register it without data migrations
// (`Spec` and `with_factory` do).
class VaskFactory final : public tarvel_builtin::ServiceFactory {
 public:
  using ServiceType = VaskService;

  tarvel::ArtifactId artifact_id() const override;
  // "service.proto", including "tarvel/crypto/types.proto".
  tarvel_builtin::ArtifactProtobufSpec artifact_protobuf_spec() const override;
  std::unique_ptr<tarvel_builtin::Service> create_instance() const override {
    return std::make_unique<VaskService>();
  }
  // "VaskService".
  std::string debug_string() const override { return "VaskService"; }
};

}  // namespace vask
