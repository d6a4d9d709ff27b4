/*
 * Maps an access level to its name and an endpoint's mutability to POST or GET.
 */
#include "tarvel_api/with.h"

namespace tarvel_api {

std::string_view to_string(ApiAccess access) {
  return access == ApiAccess::Public ? "public" : "private";
}

Method to_method(EndpointMutability mutability) {
  return mutability == EndpointMutability::Mutable ? Method::post() : Method::get();
}

}  // namespace tarvel_api
