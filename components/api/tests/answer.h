#pragma once
// An endpoint that takes no query and answers a fixed text.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "query_types.h"
#include "tarvel_api/error.h"

namespace tarvel_api::testing {

inline auto answer(std::string text) {
  return [text](NoMembers) -> boost::asio::awaitable<ApiResult<std::string>> {
    co_return text;
  };
}

}  // namespace tarvel_api::testing
