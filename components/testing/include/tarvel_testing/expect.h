#pragma once
// Assertion helpers shared by the project's tests.

#include <string>

#include <gtest/gtest.h>

// Expects `statement` to throw `exception_type` whose what() equals `text`.
#define EXPECT_THROW_MSG(statement, exception_type, text)                      \
  do {                                                                         \
    bool tarvel_thrown_ = false;                                               \
    try {                                                                      \
      statement;                                                               \
    } catch (const exception_type& tarvel_e_) {                                \
      tarvel_thrown_ = true;                                                   \
      EXPECT_EQ(std::string(tarvel_e_.what()), std::string(text));             \
    }                                                                          \
    EXPECT_TRUE(tarvel_thrown_) << "expected " #exception_type " from " #statement; \
  } while (false)
