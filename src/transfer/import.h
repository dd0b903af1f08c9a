#pragma once
// The settings import: an uploaded archive checked, the switches applied
// through the hub, and each extension it names that is installed here given
// back its files (its process stopped first and started again) and its
// on/off state.

#include <memory>
#include <string>
#include <string_view>

#include "ext/extensions.h"
#include "rt/json.h"
#include "rt/runtime.h"

namespace hub {
class Hub;
}

namespace transfer {

inline constexpr std::string_view NOT_SETTINGS = "Quillmar の設定のファイルではありません";
inline constexpr std::string_view NEWER_VERSION = "新しい版の Quillmar で書き出したファイルです。Quillmar を更新してください";
inline constexpr std::string_view NOT_INSTALLED = "この PC には入っていません";
inline constexpr std::string_view NOT_SWITCHED = "有効にできませんでした";

// The reply of the import route: {"applied", "ok": true, "skipped"} or
// {"error", "ok": false}. The switches go through the hub, the extensions
// through its extension host. Imports run one at a time.
rt::Task<rt::Json> import_archive(std::shared_ptr<hub::Hub> hub, std::string body);

}  // namespace transfer
