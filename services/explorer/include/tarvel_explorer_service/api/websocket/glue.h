#pragma once
// The explorer's websocket endpoints: GET "v1/blocks/subscribe",
// "v1/transactions/subscribe" and "v1/ws", each taking its connection over
// for a session with its own initial subscriptions.

#include <string_view>
#include <vector>

#include "tarvel_explorer/api/websocket.h"
#include "tarvel_explorer_service/api.h"
#include "tarvel_explorer_service/api/websocket/hub.h"

namespace tarvel_explorer_service {

// The initial list of "v1/transactions/subscribe": every transaction for no
// or an empty query, the query's filter when it reads, else nothing at all.
std::vector<tarvel_explorer::api::SubscriptionType> transactions_subscription(std::string_view query);

}  // namespace tarvel_explorer_service
