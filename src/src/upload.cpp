// "/upload": a raw route that stores each part of a multipart body as a
// file under the SHA-256 of its content, with the name of the "file-name"
// header. Parts are hashed and gathered on the blocking pool as they arrive,
// one chunk in flight; each complete part is stored before the next is read,
// so parts stored before a failure stay stored and a part that breaks off
// is never stored. Nothing is signed and the ledger is not read. What the
// body may hold is reserved from the uploads' shared memory budget before
// any of it is read.
// g++ 12 reports a false mismatched delete on the coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>
#include <utility>

#include <spdlog/spdlog.h>

#include "api_support.h"
#include "tarvel_base/panic.h"
#include "tarvel_api/backends/web/http.h"
#include "tarvel_api/multipart.h"
#include "tarvel_async/blocking.h"
#include "vask/file_store.h"
#include "vask/upload_budget.h"
#include "tarvel_base/log.h"

namespace vask::api_detail {
namespace {

using tarvel_api::BodyStream;
using tarvel_api::Request;
using tarvel_api::Response;

Error too_large() { return Error(413).detail("Upload body exceeds " + std::to_string(MAX_UPLOAD_BODY) + " bytes"); }
Error malformed() { return Error::bad_request().detail("Malformed multipart body"); }
Error budget_spent() {
  auto error = Error(503).detail("Too many uploads in progress; try again later");
  error.headers.append("Retry-After", "1");
  return error;
}

// The file name of the "file-name" header: visible ASCII, standard base64
// of UTF-8 text without NUL.
std::expected<std::string, Error> file_name(const Request& request) {
  const auto header = request.headers.get("file-name");
  if (!header) return std::unexpected(Error::bad_request().detail("Missing header file-name"));
  const auto invalid = [] { return Error::bad_request().detail("Invalid header file-name"); };
  for (char c : *header) {
    if (c < 0x21 || c > 0x7e) return std::unexpected(invalid());
  }
  auto bytes = decode_base64(*header, Base64::Standard);
  auto name = bytes ? utf8_text(*bytes) : std::nullopt;
  if (!name || name->find('\0') != std::string::npos) return std::unexpected(invalid());
  return std::move(*name);
}

// A part being gathered: it travels to the blocking pool with each chunk.
struct Part {
  tarvel_crypto::HashStream hash;
  tarvel_crypto::Bytes content;
};

boost::asio::awaitable<std::expected<Response, Error>> upload(Request request, std::unique_ptr<BodyStream> body) {
  auto name = file_name(request);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto boundary = tarvel_api::multipart_boundary(request.headers.get("content-type").value_or(""));
  if (!boundary) co_return std::unexpected(Error::bad_request().detail("Expected a multipart/form-data body"));
  // What the body may hold: its declared length, else the body limit.
  std::size_t reserve = MAX_UPLOAD_BODY;
  if (auto length = request.headers.get("content-length")) {
    std::uint64_t declared = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (error == std::errc::result_out_of_range || (error == std::errc() && declared > MAX_UPLOAD_BODY)) {
      co_return std::unexpected(too_large());
    }
    if (error == std::errc() && end == length->data() + length->size()) reserve = static_cast<std::size_t>(declared);
  }
  auto reservation = co_await upload_budget().reserve(reserve, UPLOAD_BUDGET_WAIT);
  if (!reservation) co_return std::unexpected(budget_spent());

  bool exceeded = false;
  auto limited = tarvel_api::limit_body(std::move(body), MAX_UPLOAD_BODY, exceeded);
  tarvel_api::MultipartReader reader(*limited, *boundary);
  const auto failure = [&exceeded](const tarvel_api::MultipartError& error) {
    if (exceeded) return too_large();
    tarvel::target_logger<"vask::upload">()->debug("upload: {}", error.message());
    return malformed();
  };
  while (true) {
    auto more = co_await reader.next_part();
    if (!more) co_return std::unexpected(failure(more.error()));
    if (!*more) break;
    Part part;
    while (true) {
      auto chunk = co_await reader.next_chunk();
      if (!chunk) co_return std::unexpected(failure(chunk.error()));
      if (!*chunk) break;
      auto job = [part = std::move(part), chunk = std::move(**chunk)]() mutable {
        part.hash.update(chunk);
        part.content.insert(part.content.end(), chunk.begin(), chunk.end());
        return std::move(part);
      };
      auto hashed = co_await tarvel_async::run_blocking(std::move(job));
      // Hashing and appending fail only when memory runs out.
      if (!hashed) tarvel::panic("An upload's part could not be hashed and kept");
      part = std::move(*hashed);
      reservation->holding(part.content.size());
    }
    const auto id = std::move(part.hash).hash();
    auto stored = co_await file_store::insert_file(id, *name, std::move(part.content));
    reservation->holding(0);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  co_return Response::bytes(200, "");
}

}  // namespace

std::shared_ptr<const tarvel_api::RouteFn> upload_route() {
  return std::make_shared<const tarvel_api::RouteFn>(
      [](Request request, std::unique_ptr<BodyStream> body) { return upload(std::move(request), std::move(body)); });
}

}  // namespace vask::api_detail
