#pragma once
// The request records of the API: read from a JSON body ("Params") or from the
// query string ("Query") by server/reader.h. Each lists its fields in order
// (the order is what the array form of a JSON body follows); a field of
// std::optional type may be absent (or null in JSON), any other is required.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace server {

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
};

struct CursorParams {
  bool show = false;
  static constexpr std::string_view NAME = "CursorParams";
  static constexpr auto fields() { return std::tuple{Field<CursorParams, bool>{"show", &CursorParams::show}}; }
};

struct PenParams {
  bool on = false;
  static constexpr std::string_view NAME = "PenParams";
  static constexpr auto fields() { return std::tuple{Field<PenParams, bool>{"on", &PenParams::on}}; }
};

struct HighFpsParams {
  bool on = false;
  static constexpr std::string_view NAME = "HighFpsParams";
  static constexpr auto fields() { return std::tuple{Field<HighFpsParams, bool>{"on", &HighFpsParams::on}}; }
};

struct PanelViewParams {
  std::optional<std::string> ext;
  static constexpr std::string_view NAME = "PanelViewParams";
  static constexpr auto fields() {
    return std::tuple{Field<PanelViewParams, std::optional<std::string>>{"ext", &PanelViewParams::ext}};
  }
};

struct CaptureParams {
  std::optional<std::uint64_t> display;
  std::optional<std::uint32_t> fps;
  static constexpr std::string_view NAME = "CaptureParams";
  static constexpr auto fields() {
    return std::tuple{Field<CaptureParams, std::optional<std::uint64_t>>{"display", &CaptureParams::display},
                      Field<CaptureParams, std::optional<std::uint32_t>>{"fps", &CaptureParams::fps}};
  }
};

struct VdParams {
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::optional<std::int32_t> fps;
  static constexpr std::string_view NAME = "VdParams";
  static constexpr auto fields() {
    using F = Field<VdParams, std::optional<std::int32_t>>;
    return std::tuple{F{"width", &VdParams::width}, F{"height", &VdParams::height}, F{"fps", &VdParams::fps}};
  }
};

struct InfoQuery {
  std::optional<std::string> ip;
  static constexpr std::string_view NAME = "InfoQuery";
  static constexpr auto fields() { return std::tuple{Field<InfoQuery, std::optional<std::string>>{"ip", &InfoQuery::ip}}; }
};

struct PermissionQuery {
  std::string which;
  static constexpr std::string_view NAME = "PermissionQuery";
  static constexpr auto fields() {
    return std::tuple{Field<PermissionQuery, std::string>{"which", &PermissionQuery::which}};
  }
};

}  // namespace server
