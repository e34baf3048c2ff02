#pragma once
// A GoogleTest fixture base holding two throwaway key pairs for a whole suite: made before its
// first test (each one runs the minisign CLI) and removed after its last.

#include <gtest/gtest.h>

#include <utility>

#include "signing/minisign_keys.hpp"

namespace palv::testkit {

class MinisignKeyPairsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = MinisignKeys::generate();
    ASSERT_TRUE(a.ok()) << a.error();
    auto b = MinisignKeys::generate();
    ASSERT_TRUE(b.ok()) << b.error();
    keys_a = new MinisignKeys(std::move(a).value());
    keys_b = new MinisignKeys(std::move(b).value());
  }
  static void TearDownTestSuite() {
    delete keys_a;
    delete keys_b;
    keys_a = nullptr;
    keys_b = nullptr;
  }
  // A suite whose keys could not be made fails each test here instead of crashing in it.
  void SetUp() override { ASSERT_TRUE(keys_a && keys_b) << "the suite's key pairs are missing"; }

  static inline MinisignKeys* keys_a = nullptr;
  static inline MinisignKeys* keys_b = nullptr;
};

}  // namespace palv::testkit
