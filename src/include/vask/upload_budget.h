#pragma once
// The memory that anonymous uploads may hold at once. "/upload" keeps each
// part whole until it is stored (the file store takes the content as one
// parameter, and the PostgreSQL client copies it once more while sending
// it), so without a bound across requests a few clients could make the node
// hold as many 16 MiB bodies as they have connections. Before it reads a
// body, a request reserves what the body may hold: its declared length, or
// the body limit when none is declared. A request that finds the budget
// spent waits a little for others to finish, then is answered 503.
//
// The bytes a reservation actually holds (the content of the part being
// gathered) are reported to the budget as well, for statistics and tests.
// Thread-safe: requests on every HTTP worker share one budget.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace vask {

// The default budget: four bodies of the 16 MiB body limit. With the
// client library's copy while a part is sent, uploads hold at most about
// twice this, 128 MiB.
inline constexpr std::size_t UPLOAD_BUDGET = 64 * 1024 * 1024;
// How long a request waits for the budget before it is answered 503.
inline constexpr std::chrono::milliseconds UPLOAD_BUDGET_WAIT{2000};

class UploadBudget {
 public:
  // A budget of `bytes`.
  explicit UploadBudget(std::size_t bytes);
  UploadBudget(const UploadBudget&) = delete;
  UploadBudget& operator=(const UploadBudget&) = delete;

  // A part of the budget, given back when it is dropped. Move-only; drop it
  // on any thread.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    std::size_t bytes() const { return bytes_; }
    // Reports that the request holds `bytes` of content now (replacing the
    // last report); what it reports is counted against nothing, only seen.
    void holding(std::size_t bytes);

   private:
    friend class UploadBudget;
    Reservation(UploadBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void release();

    UploadBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t held_ = 0;
  };

  // Reserves `bytes` (at most the whole budget), waiting up to `patience`
  // for other reservations to be given back; nothing when the budget stays
  // short that long. Await it from a task on a single-threaded loop.
  boost::asio::awaitable<std::optional<Reservation>> reserve(std::size_t bytes, std::chrono::milliseconds patience);

  std::size_t limit() const { return limit_; }
  // Bytes reserved now.
  std::size_t reserved() const;
  // Content bytes that reservations report holding now, and the most they
  // ever held at once.
  std::size_t held() const { return held_.load(); }
  std::size_t peak_held() const { return peak_held_.load(); }

 private:
  struct Waiter;
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);
  void add_held(std::size_t bytes);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t reserved_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_held_{0};
};

// The budget of the registry's "/upload": `UPLOAD_BUDGET` bytes.
UploadBudget& upload_budget();

}  // namespace vask
