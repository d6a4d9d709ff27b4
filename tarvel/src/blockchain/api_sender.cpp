#include "tarvel/blockchain/api_sender.h"

namespace tarvel {

std::string SendError::message() const {
  return "Failed to send API request to the node: the node is being shut down";
}

std::string SendError::debug_string() const { return "SendError(())"; }

std::string SubmitError::message() const {
  if (kind == Kind::PoolFull) return "The transaction pool is full, try again later";
  return SendError{}.message();
}

}  // namespace tarvel
