// The file-store endpoints that take a request record: log-in records,
// search, download and key pairs.
// g++ 12 reports a false mismatched delete on the coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include <chrono>
#include <string>
#include <utility>

#include "api_support.h"
#include "tarvel_async/blocking.h"
#include "vask/credentials.h"
#include "vask/file_store.h"
#include "vask/login_throttle.h"
#include "tarvel_base/log.h"

namespace vask::api_detail {
namespace {

// The caller signs its own public key here, whereas download() has the document id signed. `event`
// is a view that must stay valid across the wait on the store, so pass text that outlives the
// coroutine, as the literals of log_in() and log_out() do.
Reply<std::monostate> log_event(UserQuery query, std::string_view event) {
  if (!signed_by(query.signature, query.public_key, query.public_key)) co_return std::unexpected(invalid_signature());
  auto stored = co_await file_store::log_event(query.public_key, event);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::monostate{};
}

// What checking a password against a row gives.
struct Opened {
  // Kept in a struct so that keypair() can tell a job the password pool did not take (no Opened at
  // all) from a password check that ran and failed (an error in `key_text`).
  std::expected<std::string, OpenFailure> key_text;
};

// Failed key-pair requests, per login, for the whole process.
LoginThrottle& keypair_throttle() {
  // Never deleted, so an Attempt that ends during static destruction still finds it.
  static auto* throttle = new LoginThrottle();
  return *throttle;
}

// One attempt on a login as the throttle counts it: undecided unless the
// handler says otherwise before it ends.
class Attempt {
 public:
  // Construct it only after begin() has let the login through: the destructor's finish() gives
  // back the place that begin() took.
  explicit Attempt(const std::string& login) : login_(login) {}
  ~Attempt() { keypair_throttle().finish(login_, outcome_, LoginThrottle::Clock::now()); }
  // A copy would call finish() a second time and give back a place that another attempt may hold.
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  void decided(LoginThrottle::Outcome outcome) { outcome_ = outcome; }

 private:
  std::string login_;
  LoginThrottle::Outcome outcome_ = LoginThrottle::Outcome::Undecided;
};

Error too_many_failures(std::chrono::seconds retry_after) {
  auto error = Error(429).detail("Too many failed attempts for this login; try again later");
  error.headers.append("Retry-After", std::to_string(retry_after.count()));
  return error;
}

// The attempt stays undecided on this path, so a full password queue does not count against the
// login.
Error passwords_busy() {
  auto error = Error(503).detail("Too many key pair requests in progress; try again later");
  error.headers.append("Retry-After", "1");
  return error;
}

}  // namespace

Reply<std::monostate> log_in(State, UserQuery query) { return log_event(std::move(query), "LOGIN"); }
Reply<std::monostate> log_out(State, UserQuery query) { return log_event(std::move(query), "LOGOUT"); }

Reply<std::vector<Document>> search(State state, SearchQuery query) {
  if (!signed_by(query.signature, query.public_key, query.public_key)) co_return std::unexpected(invalid_signature());
  // The same schema serves the privilege check and the document lookups made after the store has
  // answered.
  const auto schema = schema_of(state);
  auto allowed = require_privilege(schema, query.public_key, Privileges::GetInfo, NO_GET_INFO);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto bytes = decode_base64(query.file_name, Base64::UrlSafe);
  auto name = bytes ? utf8_text(*bytes) : std::nullopt;
  if (!name) co_return std::unexpected(Error::bad_request().detail("Invalid file_name"));
  // Pool::execute() fails on a NUL in a text parameter, which the file store would answer as its
  // own error 500; checking here blames the request instead.
  if (name->find('\0') != std::string::npos) co_return std::unexpected(nul_in_text());
  auto ids = co_await file_store::search(*name);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  std::vector<Document> found;
  for (const auto& id : *ids) {
    auto hash = tarvel_crypto::Hash::from_hex(id);
    if (!hash) {
      tarvel::target_logger<"vask::file_store">()->warn("file store: passing over a stored id that is not a hash's hex");
      continue;
    }
    // An id the store knows but the schema does not is left out without an error, so the answer
    // can be shorter than the store's list.
    auto document = schema.documents.get(*hash);
    if (document) found.push_back(std::move(*document));
  }
  co_return found;
}

// Writes the bytes as a JSON array of decimal numbers: 0, 10 and 255 give [0,10,255].
std::string ByteArray::json_text() const {
  std::string text;
  // A byte takes at most three digits and a comma, and the brackets take two more, so the text
  // never has to grow.
  text.reserve(bytes.size() * 4 + 2);
  text += '[';
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += ',';
    unsigned value = bytes[i];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse: 205 is stored as 5, 0, 2.
    // Testing at the end lets a zero byte still give one digit.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) text += digits[--n];
  }
  text += ']';
  return text;
}

Reply<ByteArray> download(State state, DocumentQuery query) {
  if (!signed_by(query.signature, query.document_id, query.public_key)) co_return std::unexpected(invalid_signature());
  auto allowed = require_privilege(schema_of(state), query.public_key, Privileges::Download, NO_DOWNLOAD);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto file = co_await file_store::download(query.document_id);
  if (!file) co_return std::unexpected(std::move(file.error()));
  // The outer result was the store's failure; an empty inner one means that no row has this id.
  if (!*file) {
    co_return std::unexpected(
        Error::not_found().detail("Document with id = " + query.document_id.to_hex() + " not found"));
  }
  co_return ByteArray{std::move(**file)};
}

Reply<KeypairResponse> keypair(State, KeypairQuery query) {
  struct Wipe {
    // Declared before everything else, so the password is wiped on every way out. The closures
    // below work on copies of their own, which they wipe after use.
    KeypairQuery& query;
    ~Wipe() { wipe(query.password); }
  } wiped{query};
  const auto refused = [] { return Error::forbidden().detail("Invalid login or password"); };
  if (query.login.find('\0') != std::string::npos || query.password.find('\0') != std::string::npos) {
    co_return std::unexpected(nul_in_text());
  }
  // Refused logins are refused before the store is asked, known or not.
  if (auto wait = keypair_throttle().begin(query.login, LoginThrottle::Clock::now())) {
    co_return std::unexpected(too_many_failures(*wait));
  }
  // Nothing may return or wait between begin() and this line, or the login's place would stay
  // taken.
  Attempt attempt(query.login);
  auto row = co_await file_store::keypair(query.login);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) {
    // As long as a wrong password takes, so that logins cannot be probed.
    auto dummy = [password = query.password]() mutable {
      verify_dummy_password(password);
      wipe(password);
      return true;
    };
    auto ran = co_await tarvel_async::try_run_blocking(password_pool(), std::move(dummy));
    if (!ran) co_return std::unexpected(passwords_busy());
    // An unknown login counts and is answered like a wrong password, so neither the throttle nor
    // the reply tells the two apart.
    attempt.decided(LoginThrottle::Outcome::Failed);
    co_return std::unexpected(refused());
  }
  // Only the credentials are moved out of the row; its public key is still needed for the reply.
  auto open = [password = query.password, stored = std::move((*row)->credentials)]() mutable {
    Opened opened{open_credentials(password, stored)};
    wipe(password);
    return opened;
  };
  auto opened = co_await tarvel_async::try_run_blocking(password_pool(), std::move(open));
  if (!opened) co_return std::unexpected(passwords_busy());
  if (!opened->key_text) {
    // Only a wrong password counts as a failure. Malformed credentials are the store's trouble:
    // they give a 500 and leave the attempt undecided.
    if (opened->key_text.error() == OpenFailure::WrongPassword) {
      attempt.decided(LoginThrottle::Outcome::Failed);
      co_return std::unexpected(refused());
    }
    tarvel::target_logger<"vask::file_store">()->warn("file store: a users row holds credentials of another form");
    co_return std::unexpected(file_store::store_error());
  }
  attempt.decided(LoginThrottle::Outcome::Succeeded);
  KeypairResponse reply{std::move((*row)->public_key), std::move(*opened->key_text)};
  co_return reply;
}

}  // namespace vask::api_detail
