#pragma once
// The translation tables of the pages (public/i18n/<lang>.json): reading them
// in file order, the checks the build makes, and the I18N constant written into
// both pages.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pages_tool {

struct Table {
  std::vector<std::pair<std::string, std::string>> entries;  // key -> text, file order
};

struct TableRead {
  Table table;
  std::vector<std::string> errors;  // empty when the file is a flat object of texts
};

// One file: a JSON object of string values, no key twice.
TableRead read_table(std::string_view json_text);

// The {name} placeholders of a text, sorted, each name once.
std::vector<std::string> placeholders(std::string_view text);

// Everything wrong with the pair: keys that differ (or differ in order), empty
// texts, placeholders a text does not share with its key. Empty when fine.
std::vector<std::string> check_tables(const Table& en, const Table& ko);

// The I18N constant: {"en":{...},"ko":{...}} in file order, safe inside <script>.
std::string i18n_json(const Table& en, const Table& ko);

}  // namespace pages_tool
