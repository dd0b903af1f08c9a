/*
 * Checks that `AnnexBWriter` turns an encoder's output into units with 4-byte start codes and puts
 * the parameter sets before an IDR picture. The writer keeps the sets it has seen, so several
 * tests feed one writer a sequence of pictures in which the order of calls matters.
 * `split_nal_units` is checked alone at the end.
 */
#include "capture/h264/annexb.h"

#include <gtest/gtest.h>

namespace capture::h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The low five bits of a unit's first byte are its type: 7 SPS, 8 PPS, 6 SEI, 5 IDR, 1 a non-IDR
// slice, 9 AUD. The payloads are only a few bytes long, not whole pictures.
const Bytes SPS{0x67, 0x42, 0xc0, 0x1f};
const Bytes PPS{0x68, 0xce, 0x3c, 0x80};
const Bytes SEI{0x06, 0x05, 0x01, 0x80};
const Bytes IDR{0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes P{0x41, 0x9a, 0x02};
const Bytes AUD{0x09, 0xf0};

// Annex-B with the start code of `sc` bytes before each unit.
Bytes annexb(std::initializer_list<Bytes> units, int sc = 4) {
  Bytes out;
  for (const auto& u : units) {
    for (int i = 0; i < sc - 1; ++i) {
      out.push_back(0);
    }
    out.push_back(1);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(AnnexB, Rewrites) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  };
  const std::vector<Case> cases{
      {"4-byte start codes stay", annexb({SPS, PPS, IDR}), annexb({SPS, PPS, IDR})},
      {"3-byte start codes become 4-byte", annexb({SPS, PPS, IDR}, 3), annexb({SPS, PPS, IDR})},
      {"mixed, P picture", annexb({P}, 3), annexb({P})},
      {"parameter sets go in front of SEI", annexb({SEI, SPS, PPS, IDR}), annexb({SPS, PPS, SEI, IDR})},
      {"AUD stays first", annexb({AUD, SPS, PPS, IDR}, 3), annexb({AUD, SPS, PPS, IDR})},
      {"trailing zeros are not payload", [] {
         Bytes b = annexb({P});
         b.insert(b.end(), {0, 0});
         return b;
       }(),
       annexb({P})},
      {"empty stays empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh writer for each case, so no parameter sets carry over from the one before.
    AnnexBWriter w;
    auto r = w.rewrite(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(AnnexB, IdrWithoutParameterSetsGetsTheStoredOnes) {
  AnnexBWriter w;
  ASSERT_TRUE(w.rewrite(annexb({SPS, PPS, IDR})).ok());
  // A picture without parameter sets comes in between and must not clear the stored ones.
  ASSERT_TRUE(w.rewrite(annexb({P})).ok());
  auto r = w.rewrite(annexb({IDR}, 3));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, annexb({SPS, PPS, IDR}));
}

TEST(AnnexB, NewestParameterSetsWin) {
  AnnexBWriter w;
  ASSERT_TRUE(w.rewrite(annexb({SPS, PPS, IDR})).ok());
  // Differs from `SPS` in the last byte alone, so the final comparison shows which of the two was
  // stored.
  const Bytes sps2{0x67, 0x42, 0xc0, 0x28};
  ASSERT_TRUE(w.rewrite(annexb({sps2, PPS, IDR})).ok());
  auto r = w.rewrite(annexb({IDR}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, annexb({sps2, PPS, IDR}));
}

TEST(AnnexB, UnreadableOutputIsAnError) {
  AnnexBWriter w;
  EXPECT_FALSE(w.rewrite(annexb({IDR})).ok());  // no parameter sets ever seen
  EXPECT_FALSE(w.rewrite(Bytes{0x65, 0x88, 0x84}).ok());  // no start code
}

TEST(AnnexB, SplitsUnits) {
  const Bytes stream = annexb({SPS, PPS, IDR}, 3);  // the units point into it
  auto units = split_nal_units(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), IDR);
}

}  // namespace
}  // namespace capture::h264
