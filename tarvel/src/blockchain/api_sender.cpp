/*
 * Gives the text for a refused submission, borrowing the closed-channel wording unless the pool is
 * full.
 */
#include "tarvel/blockchain/api_sender.h"

namespace tarvel {

std::string SubmitError::message() const {
  if (kind == Kind::PoolFull) return "The transaction pool is full, try again later";
  return tarvel_async::SendError::gone().message();
}

}  // namespace tarvel
