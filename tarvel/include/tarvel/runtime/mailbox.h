#pragma once
// Work a runtime asks the dispatcher to do after a block commit. A fresh
// mailbox is made for every commit; runtimes only push to it from their
// `after_commit`, and the dispatcher performs the actions in push order once
// every runtime has been notified.

#include <cstdint>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "tarvel/runtime/oneshot.h"
#include "tarvel/runtime/types.h"

namespace tarvel {

struct CommitAction {
  // Deploy `artifact` with `spec`, then hand the result to `then` (called
  // exactly once) and use what it returns.
  struct DeployArtifact {
    ArtifactId artifact;
    std::vector<std::uint8_t> spec;
    std::move_only_function<DeployResult(DeployResult)> then;
  };

  std::variant<DeployArtifact> kind;
};

class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(Mailbox&&) noexcept = default;
  Mailbox& operator=(Mailbox&&) noexcept = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Appends an action; never fails.
  void push(CommitAction action) { actions_.push_back(std::move(action)); }

  // For the dispatcher: the actions in push order.
  std::vector<CommitAction> into_actions() && { return std::move(actions_); }

 private:
  std::vector<CommitAction> actions_;
};

}  // namespace tarvel
