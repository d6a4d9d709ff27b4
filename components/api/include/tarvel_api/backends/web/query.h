#pragma once
// How an endpoint's query type is read: from the form pairs of a query string
// (GET) or from a JSON text (POST).
//
// `QueryReading<Q>` is the one place the request processing asks; the failure
// text is the reader's own message, which the processing puts after its fixed
// prefix.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel_api {

// Decoded name and value pairs of a query string, in order.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

template <typename Q>
struct QueryReading;

}  // namespace tarvel_api
