/*
 * Reads offers and rewrites answers as plain SDP text, with no state kept between calls. The text
 * is cut into lines, and for reading these are grouped into media sections. The offer's video
 * sections are searched for the best H.264 format, and the resulting OfferInfo later decides which
 * parameters and feedback lines the answer keeps. Lines, words and sections are views into the
 * caller's text, which must outlive them; what goes into OfferInfo is copied.
 */
#include "rtc/sdp.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "rtc/rtc.h"
#include "rt/text.h"

namespace rtc {

namespace {

// A string shorter than the prefix simply compares unequal, since substr clamps the length.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }


// One "m=" section: its media line and the attribute lines after it.
struct Section {
  std::string_view media;  // "video", "audio", "application"
  std::string_view port;
  std::vector<std::string_view> formats;
  std::vector<std::string_view> lines;
};

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') {
      ++i;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') {
      ++j;
    }
    // Runs of spaces and a trailing space give no empty words.
    if (j > i) {
      out.push_back(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

std::vector<Section> sections(std::string_view sdp) {
  std::vector<Section> out;
  for (auto line : sdp_lines(sdp)) {
    if (starts_with(line, "m=")) {
      auto words = split_words(line.substr(2));
      Section s;
      if (!words.empty()) {
        s.media = words[0];
      }
      if (words.size() > 1) {
        s.port = words[1];
      }
      // Word 2 is the transport protocol and is skipped: "m=video 9 UDP/TLS/RTP/SAVPF 96 97" gives
      // media "video", port "9" and formats "96" and "97".
      for (std::size_t i = 3; i < words.size(); ++i) {
        s.formats.push_back(words[i]);
      }
      out.push_back(std::move(s));
    } else if (!out.empty()) {
      // Session-level lines, those before the first "m=", belong to no section and are dropped.
      out.back().lines.push_back(line);
    }
  }
  return out;
}

// "a=<name>:<pt> <rest>" -> (pt, rest)
std::optional<std::pair<int, std::string_view>> pt_attribute(std::string_view line, std::string_view name) {
  std::string prefix = fmt::format("a={}:", name);
  if (!starts_with(line, prefix)) {
    return std::nullopt;
  }
  auto rest = line.substr(prefix.size());
  auto sp = rest.find(' ');
  // Without a space the whole remainder is the number and the rest is empty; "a=rtpmap:96
  // H264/90000" gives 96 and "H264/90000".
  auto pt = rt::parse_decimal<int>(rest.substr(0, sp));
  if (!pt) {
    return std::nullopt;
  }
  return std::pair{*pt, sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1)};
}

std::map<std::string, std::string> fmtp_params(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  // The bound includes the end so that text closing with ';' takes one last pass over an empty
  // piece and stops. Keys are lowercased, values keep their case, pieces without '=' are ignored
  // and a repeated key keeps its last value.
  while (i <= text.size()) {
    auto semi = text.find(';', i);
    auto piece = text.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
    while (!piece.empty() && piece.front() == ' ') {
      piece.remove_prefix(1);
    }
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      out[rt::ascii_lower(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    if (semi == std::string_view::npos) {
      break;
    }
    i = semi + 1;
  }
  return out;
}

// "a=extmap:<id>[/<direction>] <uri> [<attributes>]" -> (id, uri)
std::optional<std::pair<int, std::string_view>> extmap(std::string_view line) {
  if (!starts_with(line, "a=extmap:")) {
    return std::nullopt;
  }
  auto rest = line.substr(9);
  auto sp = rest.find(' ');
  if (sp == std::string_view::npos) {
    return std::nullopt;
  }
  auto id = rt::parse_decimal<int>(rest.substr(0, std::min(sp, rest.find('/'))));
  if (!id) {
    return std::nullopt;
  }
  auto uri = rest.substr(sp + 1);
  return std::pair{*id, uri.substr(0, uri.find(' '))};
}

// The lowest score is 1, even for a missing profile, so any format beats the starting score of 0
// in inspect_offer. For example 42E01F scores 3, 42001f scores 2 and 640c1f scores 1.
int preference(const std::string& profile) {
  auto p = rt::ascii_lower(profile);
  if (p == "42e01f") {
    return 3;
  }
  // Baseline or constrained baseline at another level.
  if (starts_with(p, "42")) {
    return 2;
  }
  return 1;
}

}  // namespace

std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < sdp.size()) {
    auto nl = sdp.find('\n', i);
    auto line = sdp.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    // Both "\r\n" and bare "\n" end a line. A last line without an end is kept, and a final line
    // end adds no empty line.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    out.push_back(line);
    if (nl == std::string_view::npos) {
      break;
    }
    i = nl + 1;
  }
  return out;
}

rt::Result<OfferInfo> inspect_offer(std::string_view sdp) {
  const rt::Error refused("ブラウザが H.264 を受けられません");
  // A quick test on the whole text; the rtpmap lines below decide which payload types really are
  // H.264.
  if (rt::ascii_upper(sdp).find("H264/90000") == std::string::npos) {
    return refused;
  }
  for (const auto& sec : sections(sdp)) {
    // Port 0 marks a media section as disabled in SDP.
    if (sec.media != "video" || sec.port == "0") {
      continue;
    }
    std::optional<H264Format> best;
    int best_score = 0;
    std::map<std::string, int> extensions;  // by URI
    std::map<int, std::vector<std::string_view>> feedback;
    std::map<int, std::string> fmtp;
    std::vector<int> h264;
    // Attributes are gathered first and judged afterwards, so an fmtp line may stand before or
    // after its rtpmap line.
    for (auto line : sec.lines) {
      if (auto a = pt_attribute(line, "rtpmap")) {
        if (rt::ascii_upper(a->second) == "H264/90000") {
          h264.push_back(a->first);
        }
      } else if (auto f = pt_attribute(line, "fmtp")) {
        fmtp[f->first] = std::string(f->second);
      } else if (auto fb = pt_attribute(line, "rtcp-fb")) {
        feedback[fb->first].emplace_back(fb->second);
      } else if (auto e = extmap(line)) {
        extensions[std::string(e->second)] = e->first;
      }
    }
    for (int pt : h264) {
      // RTP payload types have seven bits; the check also keeps the cast to uint8_t below from
      // wrapping.
      if (pt < 0 || pt > 127) {
        continue;
      }
      // A payload type without an fmtp line gets empty parameters here and so fails the mode test.
      auto params = fmtp_params(fmtp[pt]);
      if (params["packetization-mode"] != "1") {
        continue;  // our packetiser fragments NAL units, which mode 0 forbids
      }
      int score = preference(params["profile-level-id"]);
      // Strictly greater, so on a tie the format listed first wins: 42001f on 96 stays ahead of
      // 42e034 on 98.
      if (score > best_score) {
        best_score = score;
        best = H264Format{static_cast<std::uint8_t>(pt), params["profile-level-id"]};
      }
    }
    if (best) {
      // shape_answer writes this value into the answer, so a format offered without a profile
      // needs one filled in.
      if (best->profile_level_id.empty()) {
        best->profile_level_id = "42e01f";
      }
      // Only one-byte header ids are written.
      auto one_byte_id = [&](std::string_view uri) -> std::optional<int> {
        auto it = extensions.find(std::string(uri));
        // The one-byte header form can carry ids 1 to 14 only; an extension outside that range is
        // treated as not offered.
        if (it == extensions.end() || it->second < 1 || it->second > 14) {
          return std::nullopt;
        }
        return it->second;
      };
      OfferInfo info;
      info.h264 = *best;
      info.playout_delay_id = one_byte_id(PLAYOUT_DELAY_URI);
      const auto& fbs = feedback[best->payload_type];
      auto offers = [&](std::string_view kind) { return std::find(fbs.begin(), fbs.end(), kind) != fbs.end(); };
      // Both the feedback line and a usable extension id are needed; if either is missing, twcc_id
      // stays empty and REMB may serve instead.
      if (offers("transport-cc")) {
        info.twcc_id = one_byte_id(TWCC_URI);
      }
      info.remb = offers("goog-remb");
      // The first video section with a usable format decides; later ones are not looked at.
      return info;
    }
  }
  return refused;
}

std::vector<std::uint8_t> answered_payload_types(std::string_view sdp) {
  std::vector<std::uint8_t> out;
  for (const auto& sec : sections(sdp)) {
    if (sec.media != "video") {
      continue;
    }
    // A rejected first video section gives an empty list, even if another video section follows.
    if (sec.port == "0") {
      return out;
    }
    for (auto f : sec.formats) {
      if (auto pt = rt::parse_decimal<int>(f); pt && *pt >= 0 && *pt <= 127) {
        out.push_back(static_cast<std::uint8_t>(*pt));
      }
    }
    return out;
  }
  return out;
}

std::string shape_answer(std::string_view answer, const OfferInfo& offer) {
  const int pt = offer.h264.payload_type;
  // The trailing space makes the number match whole: "a=fmtp:10 " does not match a line for
  // payload type 100.
  const std::string fmtp = fmt::format("a=fmtp:{} ", pt);
  const std::string fb = fmt::format("a=rtcp-fb:{} ", pt);
  std::string out;
  bool in_video = false;
  for (auto line : sdp_lines(answer)) {
    if (line.empty()) {
      continue;
    }
    if (starts_with(line, "m=")) {
      // Each "m=" line sets this anew, so attributes of audio or data sections pass through
      // unchanged.
      in_video = starts_with(line, "m=video");
    }
    std::string shaped(line);
    if (in_video && starts_with(line, fmtp)) {
      shaped = fmt::format("{}level-asymmetry-allowed=1;packetization-mode=1;profile-level-id={}", fmtp,
                           offer.h264.profile_level_id);
    } else if (in_video && starts_with(line, fb)) {
      auto kind = line.substr(fb.size());
      // Only one kind of rate feedback survives: when the offer has both and twcc_id is set,
      // transport-cc stays and goog-remb is dropped.
      const bool ours = kind == "nack" || kind == "nack pli" || (kind == "transport-cc" && offer.twcc_id) ||
                        (kind == "goog-remb" && offer.remb && !offer.twcc_id);
      if (!ours) {
        continue;  // we act on nothing else
      }
    } else if (in_video && starts_with(line, "a=ssrc:")) {
      auto msid = line.find(" msid:");
      if (msid != std::string_view::npos) {
        // The SSRC is kept and the rest replaced: "a=ssrc:1234 msid:a b" becomes "a=ssrc:1234
        // msid:quillmar screen". Other ssrc lines, such as cname, stay as they are.
        shaped = fmt::format("{} msid:quillmar screen", line.substr(0, msid));
      }
    }
    out += shaped;
    out += "\r\n";
  }
  return out;
}

std::string candidate_summary(std::string_view sdp) {
  std::size_t count = 0;
  std::size_t mdns = 0;
  for (auto line : sdp_lines(sdp)) {
    if (starts_with(line, "a=candidate")) {
      ++count;
      // mDNS host names end in ".local"; five candidates with two such names give "5 (mDNS 2)".
      if (line.find(".local") != std::string_view::npos) {
        ++mdns;
      }
    }
  }
  return fmt::format("{} (mDNS {})", count, mdns);
}

}  // namespace rtc
