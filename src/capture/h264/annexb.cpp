/*
 * Cuts one encoder output into NAL units and writes them out again behind 4-byte start codes, with
 * the parameter sets placed ahead of an IDR picture. The splitter returns views into the caller's
 * bytes, so they last only as long as that input. The writer keeps copies of the newest parameter
 * sets between calls, so one writer must see a session's outputs in order.
 */
#include "capture/h264/annexb.h"

namespace capture::h264 {

namespace {

// Needs a non-empty unit, which split_nal_units ensures by dropping empty ones. The type is the
// low five bits: 0x65 & 0x1f is 5, an IDR slice.
std::uint8_t nal_type(std::span<const std::uint8_t> unit) { return unit[0] & 0x1f; }

void append_unit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  static constexpr std::uint8_t START[4] = {0, 0, 0, 1};
  out.insert(out.end(), START, START + 4);
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> units;
  const std::size_t n = data.size();
  std::size_t begin = 0;  // start of the current unit, valid once `in_unit`
  bool in_unit = false;
  auto close = [&](std::size_t end) {
    while (end > begin && data[end - 1] == 0) {
      --end;  // trailing zeros and the leading zero of a 4-byte start code
    }
    if (end > begin) {
      units.push_back(data.subspan(begin, end - begin));
    }
  };
  std::size_t i = 0;
  // Written as a sum because n - 2 would wrap for inputs shorter than two bytes.
  while (i + 2 < n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (in_unit) {
        close(i);
      }
      i += 3;
      begin = i;
      in_unit = true;
    } else {
      ++i;
    }
  }
  if (in_unit) {
    close(n);
  }
  return units;
}

rt::Result<std::vector<std::uint8_t>> AnnexBWriter::rewrite(std::span<const std::uint8_t> access_unit) {
  std::vector<std::uint8_t> out;
  if (access_unit.empty()) {
    return out;
  }
  auto units = split_nal_units(access_unit);
  if (units.empty()) {
    return rt::Error("開始コードのない出力です");
  }
  bool idr = false;
  // Sets are stored even from an output without an IDR picture, since a later IDR may come without
  // its own; of duplicates the last one wins.
  for (auto u : units) {
    switch (nal_type(u)) {
      case NAL_SPS:
        sps_.assign(u.begin(), u.end());
        break;
      case NAL_PPS:
        pps_.assign(u.begin(), u.end());
        break;
      case NAL_IDR:
        idr = true;
        break;
      default:
        break;
    }
  }
  out.reserve(access_unit.size() + sps_.size() + pps_.size() + 16);
  if (!idr) {
    for (auto u : units) {
      append_unit(out, u);
    }
    return out;
  }
  if (sps_.empty() || pps_.empty()) {
    return rt::Error("IDR の前に SPS と PPS がありません");
  }
  // An access unit delimiter must stay first; the parameter sets follow it.
  for (auto u : units) {
    if (nal_type(u) == NAL_AUD) {
      append_unit(out, u);
    }
  }
  append_unit(out, sps_);
  append_unit(out, pps_);
  for (auto u : units) {
    auto t = nal_type(u);
    if (t != NAL_AUD && t != NAL_SPS && t != NAL_PPS) {
      append_unit(out, u);
    }
  }
  return out;
}

}  // namespace capture::h264
