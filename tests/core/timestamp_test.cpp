/*
 * Checks that timestamps survive parsing and formatting, and that the digest helpers match known
 * hashes.
 */
#include "vurozivoze/core/timestamp.hpp"

#include <gtest/gtest.h>

#include "core/digest.hpp"

namespace vz {
namespace {

TEST(Timestamp, FractionOnlyWhenMicrosecondsAreNotZero) {
  Timestamp t;
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22.153001", t));
  EXPECT_EQ(format_timestamp(t), "2024-05-01T14:03:22.153001");
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22", t));
  EXPECT_EQ(format_timestamp(t), "2024-05-01T14:03:22");
  // A short fraction is scaled, not copied: .5 means 500000 microseconds and prints with six
  // digits.
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22.5", t));
  EXPECT_EQ(format_timestamp(t), "2024-05-01T14:03:22.500000");
  // Refused in turn: no time part, a point without digits, a space instead of T, and plain junk.
  for (const char* bad : {"2024-05-01", "2024-05-01T14:03:22.", "2024-05-01 14:03:22", "x"})
    EXPECT_FALSE(parse_timestamp(bad, t)) << bad;
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Digest d(Digest::Algorithm::MD5);
  // Feeding the input in pieces must give the same hash as one call.
  d.update("a");
  d.update("bc");
  EXPECT_EQ(d.hex(), md5_hex("abc"));
}

}  // namespace
}  // namespace vz
