#include "tarvel_builtin/api.h"

namespace tarvel_builtin {

tarvel_api::ApiBuilder ServiceApiBuilder::into_api_builder() && {
  tarvel_api::ApiBuilder builder;
  builder.public_scope() = std::move(public_scope_).into_inner();
  builder.private_scope() = std::move(private_scope_).into_inner();
  return builder;
}

}  // namespace tarvel_builtin
