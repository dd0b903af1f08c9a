#pragma once
// Names that come from outside: the file name a page asks to save under, and
// the relative paths an archive carries. Both directions of the settings
// transfer use the same rules, so an export never writes what its import
// would refuse.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transfer {

// The cleaned file name for the Downloads folder: never empty, at most 120
// characters and 200 bytes (one more of each with the "_" that guards a
// reserved device name), no separators, control characters or characters
// other systems forbid, no leading or trailing white space or dots. Bytes
// that are not UTF-8 become U+FFFD first.
std::string safe_file_name(std::string_view name);

// One part of a relative path that an import may write: not empty, not "."
// or "..", no ":" or "\", no control character (U+0000-U+001F,
// U+007F-U+009F). The text is UTF-8 already.
bool acceptable_part(std::string_view part);

// `rel` split at "/", when every part is acceptable; nothing otherwise.
std::optional<std::vector<std::string>> acceptable_parts(std::string_view rel);

// A backup item in the form entries carry it: empty and "." parts left out,
// parts joined by "/", and a trailing "/" kept for a folder item. "a//b/./c"
// gives "a/b/c", "state//" gives "state/".
std::string normalise_item(std::string_view item);

}  // namespace transfer
