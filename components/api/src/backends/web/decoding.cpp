// Incremental decompression of request bodies.
//
// A compressed body can expand by a factor of a thousand or more, so nothing
// here ever inflates a whole chunk at once: each call yields at most
// `PIECE_SIZE` decompressed bytes, and the reader above counts them against
// its limit before asking for more.

#include <brotli/decode.h>
#include <zlib.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "tarvel_api/backends/web/http.h"

namespace tarvel_api {

namespace {

constexpr std::size_t PIECE_SIZE = 16 * 1024;

// One step of a decoder: how much input it took, how much output it gave,
// whether the compressed stream has ended, or what went wrong.
struct Step {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;
  std::optional<std::string> error;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Step step(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                    std::size_t out_cap) = 0;
  // Whether output is buffered inside the decoder beyond what was returned.
  virtual bool has_pending_output() const = 0;
  // Starts a new compressed member after one has ended, if the format allows
  // several (gzip does); otherwise returns false.
  virtual bool restart() = 0;
  virtual std::string_view name() const = 0;
};

class ZlibDecoder final : public Decoder {
 public:
  ZlibDecoder(bool gzip) : gzip_(gzip) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    // 16 + MAX_WBITS selects the gzip wrapper, MAX_WBITS the zlib one.
    if (inflateInit2(&stream_, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~ZlibDecoder() override { inflateEnd(&stream_); }

  Step step(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
            std::size_t out_cap) override {
    stream_.next_in = const_cast<Bytef*>(in);
    stream_.avail_in = static_cast<uInt>(in_len);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(out_cap);
    int rc = inflate(&stream_, Z_NO_FLUSH);
    Step result;
    result.consumed = in_len - stream_.avail_in;
    result.produced = out_cap - stream_.avail_out;
    pending_ = stream_.avail_out == 0;
    if (rc == Z_STREAM_END) {
      result.finished = true;
      pending_ = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      result.error = fmt::format("invalid {} data: {}", name(),
                                 stream_.msg != nullptr ? stream_.msg : "decoder failure");
    }
    return result;
  }

  bool has_pending_output() const override { return pending_; }
  bool restart() override { return gzip_ && inflateReset(&stream_) == Z_OK; }
  std::string_view name() const override { return gzip_ ? "gzip" : "deflate"; }

 private:
  bool gzip_;
  bool pending_ = false;
  z_stream stream_{};
};

class BrotliDecoder final : public Decoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (state_ == nullptr) throw std::bad_alloc();
  }
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

  Step step(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
            std::size_t out_cap) override {
    std::size_t available_in = in_len;
    const std::uint8_t* next_in = in;
    std::size_t available_out = out_cap;
    std::uint8_t* next_out = out;
    auto rc = BrotliDecoderDecompressStream(state_, &available_in, &next_in, &available_out,
                                            &next_out, nullptr);
    Step result;
    result.consumed = in_len - available_in;
    result.produced = out_cap - available_out;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      result.finished = true;
    } else if (rc == BROTLI_DECODER_RESULT_ERROR) {
      std::string_view reason = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
      while (reason.starts_with('_')) reason.remove_prefix(1);
      result.error = fmt::format("invalid br data: {}", reason);
    }
    return result;
  }

  bool has_pending_output() const override { return BrotliDecoderHasMoreOutput(state_) != 0; }
  bool restart() override { return false; }
  std::string_view name() const override { return "br"; }

 private:
  BrotliDecoderState* state_;
};

class DecodingBody final : public BodyStream {
 public:
  DecodingBody(std::unique_ptr<BodyStream> raw, std::unique_ptr<Decoder> decoder)
      : raw_(std::move(raw)), decoder_(std::move(decoder)) {}

  boost::asio::awaitable<std::expected<std::optional<tarvel_crypto::Bytes>, std::string>> next()
      override {
    for (;;) {
      if (offset_ < input_.size() || decoder_->has_pending_output()) {
        if (finished_) {
          // More data after the end of a compressed member.
          if (!decoder_->restart()) {
            co_return std::unexpected(fmt::format("invalid {} data: trailing bytes after the end",
                                                  decoder_->name()));
          }
          finished_ = false;
        }
        tarvel_crypto::Bytes piece(PIECE_SIZE);
        Step step = decoder_->step(input_.data() + offset_, input_.size() - offset_, piece.data(),
                                   piece.size());
        offset_ += step.consumed;
        if (step.error) co_return std::unexpected(std::move(*step.error));
        finished_ = step.finished;
        if (step.produced > 0) {
          piece.resize(step.produced);
          co_return std::optional(std::move(piece));
        }
        if (step.consumed == 0 && !step.finished && !decoder_->has_pending_output() &&
            offset_ < input_.size()) {
          // Neither input taken nor output given: never drop bytes silently.
          co_return std::unexpected(fmt::format("invalid {} data: decoder stalled", decoder_->name()));
        }
        continue;
      }
      auto chunk = co_await raw_->next();
      if (!chunk) co_return std::unexpected(std::move(chunk.error()));
      if (!chunk->has_value()) {
        if (!finished_) {
          co_return std::unexpected(fmt::format("unexpected end of {} data", decoder_->name()));
        }
        co_return std::nullopt;
      }
      input_ = std::move(**chunk);
      offset_ = 0;
    }
  }

 private:
  std::unique_ptr<BodyStream> raw_;
  std::unique_ptr<Decoder> decoder_;
  tarvel_crypto::Bytes input_;
  std::size_t offset_ = 0;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<BodyStream> decoding_body(std::unique_ptr<BodyStream> raw,
                                          std::optional<std::string_view> content_encoding) {
  if (!content_encoding) return raw;
  std::unique_ptr<Decoder> decoder;
  if (iequals(*content_encoding, "gzip")) {
    decoder = std::make_unique<ZlibDecoder>(true);
  } else if (iequals(*content_encoding, "deflate")) {
    decoder = std::make_unique<ZlibDecoder>(false);
  } else if (iequals(*content_encoding, "br")) {
    decoder = std::make_unique<BrotliDecoder>();
  } else {
    return raw;
  }
  return std::make_unique<DecodingBody>(std::move(raw), std::move(decoder));
}

}  // namespace tarvel_api
