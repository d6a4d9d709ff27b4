// What decoded unknown fields hold, measured by counting the allocations of
// the decoding thread: a message of nothing but unknown fields holds about
// the size of its input, however the fields are made.

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel_proto/message.h"
#include "tarvel_proto/wire.h"
#include "test_messages.h"

namespace {

// The bytes this thread holds from the heap, while `counting` is set.
thread_local bool counting = false;
thread_local std::int64_t live = 0;
thread_local std::int64_t peak = 0;

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) {
    live += static_cast<std::int64_t>(malloc_usable_size(p));
    peak = std::max(peak, live);
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  if (counting) live -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

using pb::tarvel::test::AllKinds;
using Bytes = std::vector<std::uint8_t>;
using tarvel_proto::WireType;

void put_varint(Bytes& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
}

struct Measured {
  std::int64_t held = 0;
  std::int64_t peak = 0;
};

// Decodes `input` and measures what the decoding took at its peak and what
// the decoded message holds.
Measured measure_decode(const Bytes& input, AllKinds& decoded) {
  live = 0;
  peak = 0;
  counting = true;
  auto m = tarvel_proto::decode<AllKinds>(input);
  counting = false;
  EXPECT_TRUE(m.has_value());
  Measured out{live, peak};
  if (m) decoded = std::move(*m);
  return out;
}

TEST(UnknownFieldMemory, DecodedFieldsHoldAboutTheirInputSize) {
  struct Case {
    const char* name;
    // Appends the i-th field.
    std::function<void(Bytes&, std::uint32_t)> field;
  };
  const std::vector<Case> cases = {
      {"distinct numbers, one varint each",
       [](Bytes& out, std::uint32_t i) {
         put_varint(out, tarvel_proto::make_tag(100 + i, WireType::Varint));
         out.push_back(1);
       }},
      {"one number, varints",
       [](Bytes& out, std::uint32_t) {
         put_varint(out, tarvel_proto::make_tag(100, WireType::Varint));
         out.push_back(1);
       }},
      {"numbers in rounds, kinds mixed",
       [](Bytes& out, std::uint32_t i) {
         const auto number = 100 + i % 1000;
         if (i % 3 == 0) {
           put_varint(out, tarvel_proto::make_tag(number, WireType::Fixed32));
           out.insert(out.end(), 4, 0);
         } else if (i % 3 == 1) {
           put_varint(out, tarvel_proto::make_tag(number, WireType::Len));
           out.insert(out.end(), {1, 'x'});
         } else {
           put_varint(out, tarvel_proto::make_tag(number, WireType::Varint));
           out.push_back(0x7f);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input;
    for (std::uint32_t i = 0; input.size() < (1u << 20); ++i) c.field(input, i);
    AllKinds decoded;
    const auto measured = measure_decode(input, decoded);
    const auto size = static_cast<std::int64_t>(input.size());
    // The buffer grows by doubling: it holds at most twice its content,
    // and at a growth the old and the new one live together.
    EXPECT_LE(measured.held, 3 * size);
    EXPECT_LE(measured.peak, 4 * size);
    // The canonical input comes back unchanged, grouped.
    EXPECT_EQ(tarvel_proto::encoded_size(decoded), input.size());
  }
}

}  // namespace
