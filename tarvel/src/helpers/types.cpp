#include "tarvel/helpers/types.h"

#include "tarvel_base/panic.h"

namespace tarvel {
namespace {

[[noreturn]] void previous_of_zero() {
  tarvel::panic("assertion failed: `left != right` (left: `0`, right: `0`)");
}

}  // namespace

Height Height::previous() const {
  if (value == 0) previous_of_zero();
  return Height{value - 1};
}

Round Round::previous() const {
  if (value == 0) previous_of_zero();
  return Round{value - 1};
}

tarvel_proto::ConvertResult<ValidatorId> ValidatorId::from_pb(std::uint32_t value) {
  if (value > 0xffff) {
    return std::unexpected(tarvel_proto::ConvertError(std::to_string(value) + " is out of range for valid ValidatorId"));
  }
  return ValidatorId{static_cast<std::uint16_t>(value)};
}

std::string to_string(Height value) { return std::to_string(value.value); }
std::string to_string(Round value) { return std::to_string(value.value); }
std::string to_string(ValidatorId value) { return std::to_string(value.value); }
std::string debug_string(Height value) { return "Height(" + to_string(value) + ")"; }
std::string debug_string(Round value) { return "Round(" + to_string(value) + ")"; }
std::string debug_string(ValidatorId value) { return "ValidatorId(" + to_string(value) + ")"; }

}  // namespace tarvel
