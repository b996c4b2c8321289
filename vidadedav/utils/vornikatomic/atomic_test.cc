/*
 * Checks the atomic types from a single thread, for their arithmetic, return values and exchange
 * rules, and then the nil and equality helpers of the reflection code. Contention between threads
 * is not exercised.
 */
#include "vidadedav/utils/vornikatomic/atomic.h"

#include <gtest/gtest.h>

#include <string>

#include "vidadedav/utils/vornikreflect/reflect.h"

using namespace vornikatomic;

TEST(Atomic, WrapsAtTheWidth) {
  Int32 i;
  i.Store(2147483647);
  // The sum is formed as unsigned 2147483648 and cast back, giving the lowest int32. The expected
  // value is written as a subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(i.Increment(), -2147483647 - 1);
  Uint32 u;
  EXPECT_EQ(u.Decrement(), 4294967295u);
  Uint64 w;
  EXPECT_EQ(w.Add(5), 5u);
  EXPECT_EQ(w.Sub(2), 3u);
  // Swap returns the value it replaced, 3, unlike Add and Sub, which return the new one.
  EXPECT_EQ(w.Swap(9), 3u);
  EXPECT_EQ(w.Load(), 9u);
}

TEST(Atomic, CompareAndSwap) {
  Int32 i;
  i.Store(4);
  EXPECT_FALSE(i.CompareAndSwap(5, 6));
  EXPECT_EQ(i.Load(), 4);
  EXPECT_TRUE(i.CompareAndSwap(4, 6));
  EXPECT_EQ(i.Load(), 6);
}

TEST(Atomic, Bool) {
  Bool b;
  EXPECT_FALSE(b.Load());
  EXPECT_FALSE(b.Swap(true));
  EXPECT_TRUE(b.Load());
  // The flag is true, so expecting false fails and leaves it true for the next exchange.
  EXPECT_FALSE(b.CompareAndSwap(false, true));
  EXPECT_TRUE(b.CompareAndSwap(true, false));
  EXPECT_FALSE(b.Load());
}

struct Rec {
  int a;
  std::string b;
  bool operator==(const Rec&) const = default;
};

TEST(Reflect, IsNil) {
  int* p = nullptr;
  EXPECT_TRUE(vornikreflect::IsNil(p));
  EXPECT_TRUE(vornikreflect::IsNil(nullptr));
  EXPECT_FALSE(vornikreflect::IsNil(0));
  std::vector<int> nil_list;
  EXPECT_TRUE(vornikreflect::IsNil(nil_list));
  std::vector<int> with_storage;
  with_storage.reserve(1);
  // Nil depends on storage, not on size: this vector is still empty, but reserve gave it memory.
  EXPECT_FALSE(vornikreflect::IsNil(with_storage));
  EXPECT_FALSE(vornikreflect::IsNil(std::function<void()>()));
}

TEST(Reflect, Equal) {
  int* p = nullptr;
  EXPECT_TRUE(vornikreflect::Equal(nullptr, p));
  EXPECT_TRUE(vornikreflect::Equal(std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(vornikreflect::Equal(std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(vornikreflect::Equal(std::vector<uint8_t>{}, std::vector<uint8_t>()));
  // The bytes match, but values of different types are unequal, just as 1 and 1L are below.
  EXPECT_FALSE(vornikreflect::Equal(std::vector<uint8_t>{'a', 'b'}, std::string("ab")));
  EXPECT_TRUE(vornikreflect::Equal(Rec{1, "x"}, Rec{1, "x"}));
  EXPECT_FALSE(vornikreflect::Equal(Rec{1, "x"}, Rec{1, "y"}));
  EXPECT_FALSE(vornikreflect::Equal(1, 1L));
  auto a = std::make_shared<Rec>(Rec{2, "z"});
  auto b = std::make_shared<Rec>(Rec{2, "z"});
  // Two separate objects compare equal because the pointed-to records are compared, not the
  // addresses.
  EXPECT_TRUE(vornikreflect::Equal(a, b));
}
