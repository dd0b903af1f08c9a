/*
 * Turns two JSON text tables, en and ko, into one JSON object that can stand inside a script.
 * read_table collects its complaints as texts instead of throwing, and check_tables compares the
 * two tables and returns its own list. i18n_json checks nothing, so both error lists should be
 * looked at before its output is used.
 */
#include "public/tools/i18n_check.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace pages_tool {

namespace {

using ojson = nlohmann::ordered_json;

// Quotes and escapes a text for a message. Invalid UTF-8 is replaced, where the default handler
// would throw.
std::string as_json(std::string_view s) {
  return ojson(std::string(s)).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    out += out.empty() ? "" : ", ";
    out += "{" + n + "}";
  }
  return out.empty() ? "none" : out;
}

// The ordered object keeps the table's order. A key that occurs twice keeps its first place and
// takes the last value.
void append_object(std::string& out, const Table& t) {
  ojson obj = ojson::object();
  for (const auto& [k, v] : t.entries) {
    obj[k] = v;
  }
  out += obj.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

TableRead read_table(std::string_view json_text) {
  TableRead r;
  std::vector<std::string> keys;
  std::set<std::string> seen;
  // The callback sees keys before the object is built, so a key given twice
  // (which the parsed object would silently merge) is still caught.
  auto cb = [&](int depth, ojson::parse_event_t ev, ojson& parsed) {
    // Depth 1 means the keys of the outermost object; deeper keys are passed over, since a nested
    // value is rejected later as not a text.
    if (ev == ojson::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!seen.insert(k).second) {
        r.errors.push_back("key given twice: " + as_json(k));
      }
      keys.push_back(k);
    }
    return true;
  };
  ojson doc;
  try {
    doc = ojson::parse(json_text.begin(), json_text.end(), cb);
  } catch (const std::exception& e) {
    // Repeated keys found before the syntax error stay in the list ahead of this message.
    r.errors.push_back(std::string("not valid JSON: ") + e.what());
    return r;
  }
  if (!doc.is_object()) {
    r.errors.push_back("the table is not a JSON object");
    return r;
  }
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_string()) {
      r.errors.push_back("the value of " + as_json(k) + " is not a text");
      continue;
    }
    r.table.entries.emplace_back(k, v.get<std::string>());
  }
  return r;
}

// Gives the names sorted and once each, so a translation may reorder or repeat them: "{n} of
// {total}, {n}" gives n and total. "{}" and "{a b}" are plain text.
std::vector<std::string> placeholders(std::string_view text) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') {
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && name_char(text[j])) {
      ++j;
    }
    if (j > i + 1 && j < text.size() && text[j] == '}') {
      names.insert(std::string(text.substr(i + 1, j - i - 1)));
      i = j;
    }
  }
  return {names.begin(), names.end()};
}

// A key is the model for its text: "Wait {n} s" accepts texts that use {n} and no other
// placeholder.
std::vector<std::string> check_tables(const Table& en, const Table& ko) {
  std::vector<std::string> errors;
  const std::pair<const char*, const Table*> tables[] = {{"en", &en}, {"ko", &ko}};
  for (const auto& [lang, table] : tables) {
    for (const auto& [key, text] : table->entries) {
      if (key.empty()) {
        errors.push_back(std::string(lang) + ": an empty key");
      }
      if (text.empty()) {
        errors.push_back(std::string(lang) + ": the text of " + as_json(key) + " is empty");
      } else if (placeholders(text) != placeholders(key)) {
        errors.push_back(std::string(lang) + ": the text of " + as_json(key) + " has the placeholders " +
                         join(placeholders(text)) + ", its key " + join(placeholders(key)));
      }
    }
  }
  std::set<std::string> en_keys;
  std::set<std::string> ko_keys;
  for (const auto& e : en.entries) {
    en_keys.insert(e.first);
  }
  for (const auto& e : ko.entries) {
    ko_keys.insert(e.first);
  }
  for (const auto& k : en_keys) {
    if (!ko_keys.count(k)) {
      errors.push_back("ko lacks the key " + as_json(k));
    }
  }
  for (const auto& k : ko_keys) {
    if (!en_keys.count(k)) {
      errors.push_back("en lacks the key " + as_json(k));
    }
  }
  // Order is compared only when both tables hold the same keys in the same number. This keeps the
  // index within both, and a missing key is not reported again as a wrong order.
  if (en_keys == ko_keys && en.entries.size() == ko.entries.size()) {
    for (std::size_t i = 0; i < en.entries.size(); ++i) {
      if (en.entries[i].first != ko.entries[i].first) {
        errors.push_back("the keys come in another order from " + as_json(en.entries[i].first) + " on");
        break;
      }
    }
  }
  return errors;
}

std::string i18n_json(const Table& en, const Table& ko) {
  std::string raw = "{\"en\":";
  append_object(raw, en);
  raw += ",\"ko\":";
  append_object(raw, ko);
  raw += "}";
  // "</" inside a script would end it early ("</script>"); "<\/" means the same in JSON.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out += raw[i];
    // In JSON a '<' can stand only inside a string, so the added backslash always lands where an
    // escape is allowed.
    if (raw[i] == '<' && i + 1 < raw.size() && raw[i + 1] == '/') {
      out += '\\';
    }
  }
  return out;
}

}  // namespace pages_tool
