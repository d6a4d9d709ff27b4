#pragma once
// The master key passphrase: how the operator gives it (`PassInputMethod`:
// typed on the terminal, read from an environment variable, or the option's
// own text) and the holder that wipes it (`Passphrase`). Called on the
// command's thread; reading the terminal blocks it. Nothing here logs or
// shows a passphrase.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvel_cli/error.h"

namespace tarvel_cli {

// The variable an `Environment` method without a name reads.
inline constexpr std::string_view DEFAULT_PASSPHRASE_VARIABLE = "TARVEL_MASTER_PASS";

// Owns a passphrase's bytes in a buffer of its own that is overwritten with
// zeros, its unused capacity included, whenever the bytes move to a larger
// buffer and when the holder is released. (A std::string would leave copies
// behind in its short-string storage and on every reallocation.) Move-only.
class Passphrase {
 public:
  Passphrase() = default;
  explicit Passphrase(std::string_view text);
  Passphrase(Passphrase&& other) noexcept;
  Passphrase& operator=(Passphrase&& other) noexcept;
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;
  ~Passphrase();

  void push_back(char c);
  // Removes the last byte (and wipes it); requires a non-empty passphrase.
  void pop_back();
  // Wipes the content; the passphrase is then empty.
  void clear();

  std::string_view as_str() const { return {data_, size_}; }
  std::span<const std::uint8_t> as_bytes() const { return {reinterpret_cast<const std::uint8_t*>(data_), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool operator==(const Passphrase& other) const { return as_str() == other.as_str(); }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What the passphrase is asked for: a new one that will seal a new key file
// (asked twice until both entries agree and are not empty), or an existing
// one that opens a key file (asked once).
enum class PassphrasePurpose { Create, Unlock };

class PassInputMethod {
 public:
  enum class Kind { Prompt, Environment, Inline };

  // The default: ask on the terminal.
  PassInputMethod() = default;

  // "" and "stdin": `Prompt`; a text beginning with "env": `Environment`,
  // with "pass": `Inline`; the variable's name or the passphrase is the text
  // between the first ':' and the next one or the end (no ':': no name, an
  // empty passphrase). Anything else fails with "Failed to parse passphrase
  // input method". No side effects.
  static std::expected<PassInputMethod, std::string> from_str(std::string_view text);

  Kind kind() const { return kind_; }
  // `Environment`: the variable's name, if one was given (it may be empty).
  const std::optional<std::string>& variable() const { return variable_; }
  // `Inline`: the passphrase.
  const Passphrase& passphrase() const { return inline_; }

  // Obtains the passphrase. `Environment`: the variable's value as it is
  // (even empty); a missing or non-UTF-8 variable fails with the context
  // "Failed to get password from env variable {name}". `Inline`: the carried
  // passphrase. `Prompt`: asks on the controlling terminal, never standard
  // input or output, with echo off; for `Create` it asks again until two
  // equal, non-empty entries are given, telling the operator why on standard
  // error. No controlling terminal, or a failed write, read or change of the
  // terminal's settings, is the OS error; the settings are restored on every
  // path and every entry read is wiped.
  std::expected<Passphrase, Error> get_passphrase(PassphrasePurpose purpose) &&;

  // `Environment`: the variable it reads (the given name, else
  // `DEFAULT_PASSPHRASE_VARIABLE`); any other kind: none.
  std::optional<std::string> environment_variable() const;

 private:
  Kind kind_ = Kind::Prompt;
  std::optional<std::string> variable_;
  Passphrase inline_;
};

// Overwrites the value of the environment variable `name` with zeros where
// it lies (for a variable the process started with, the memory that
// /proc/<pid>/environ shows) and removes the variable from the environment,
// so that a passphrase read from it stays no longer than it is needed.
// Nothing happens when the variable is not set. Not thread-safe, as no
// change of the environment is: call it before other threads read it.
void remove_from_environment(const std::string& name);

}  // namespace tarvel_cli
