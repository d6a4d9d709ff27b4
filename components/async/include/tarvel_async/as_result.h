#pragma once
// The completion token for awaiting an Asio operation as an (error, value)
// tuple instead of a thrown exception: network code treats a failed read,
// write or accept as an ordinary outcome.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvel_async {

inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tarvel_async
