// The release manifest reader. The document is read through SAX events so that a key given twice
// is seen: a DOM keeps one of the copies silently, and a manifest that one reader takes one way
// and another reader the other way must not get past us.
#include "updater/manifest.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra {

namespace {

template <class T>
using Result = std::expected<T, UpdateError>;

// A parsed JSON value with every member of an object in document order, duplicates included.
// Arrays keep no elements and objects below the third level keep no members: no manifest field
// lives there, so their content only has to be well-formed JSON.
struct JsonMember;
// One parsed value. `type` is always set; `text` is filled only for String nodes, and `members`
// only for Object nodes that ManifestSax kept. Arrays, and objects below the kept depth, keep
// their type with empty members, so readers check `type` before looking at either field.
struct JsonNode {
  enum class Type { Null, Boolean, Number, String, Array, Object };
  Type type = Type::Null;
  std::string text;  // the value of a string
  std::vector<JsonMember> members;
};
// Members of one object keep their document order and may repeat a key; collect_fields and
// read_platforms depend on seeing every copy to report duplicates.
struct JsonMember {
  std::string key;
  JsonNode value;
};

using Json = nlohmann::json;

// Root object, "platforms" object, platform entry.
constexpr std::size_t KEPT_DEPTH = 3;

// SAX handler for nlohmann::json that builds a JsonNode tree. Kept containers sit on `stack_`
// while open; when one closes it is handed to its parent by add(). Containers that are not kept
// only raise `skipped_depth_`, so their content is parsed for well-formedness but never stored.
class ManifestSax {
 public:
  bool null() { return add(node_of(JsonNode::Type::Null)); }
  bool boolean(bool) { return add(node_of(JsonNode::Type::Boolean)); }
  bool number_integer(Json::number_integer_t) { return add(node_of(JsonNode::Type::Number)); }
  bool number_unsigned(Json::number_unsigned_t) { return add(node_of(JsonNode::Type::Number)); }
  bool number_float(Json::number_float_t, const std::string&) { return add(node_of(JsonNode::Type::Number)); }
  // The parser's string buffer is moved into the node rather than copied.
  bool string(std::string& value) { return add(JsonNode{JsonNode::Type::String, std::move(value), {}}); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return open(JsonNode::Type::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Type::Array); }
  bool end_array() { return close(); }

  // The key waits on the top frame until its value arrives in add(). Inside a skipped container,
  // or with no open container, it is dropped.
  bool key(std::string& key) {
    if (skipped_depth_ == 0 && !stack_.empty()) stack_.back().pending_key = std::move(key);
    return true;
  }

  // Keeps the library's message for the Http error built in read_release_manifest; returning false
  // stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  std::optional<JsonNode> take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    JsonNode node;
    std::string pending_key;
  };

  static JsonNode node_of(JsonNode::Type type) { return JsonNode{type, {}, {}}; }

  // A value goes nowhere while a skipped container is open. It becomes the root when no container
  // is open, and otherwise becomes a member of the top frame under its pending key.
  bool add(JsonNode node) {
    if (skipped_depth_ > 0) return true;
    if (stack_.empty()) {
      root_ = std::move(node);
      return true;
    }
    Frame& top = stack_.back();
    // A kept array's elements are dropped here, because only objects store members.
    if (top.node.type == JsonNode::Type::Object) {
      top.node.members.push_back(JsonMember{std::move(top.pending_key), std::move(node)});
    }
    return true;
  }

  // A container is kept only outside skipped regions, with fewer than KEPT_DEPTH frames open, and
  // as the root or a member of an object. Example: root (0 open), "platforms" (1) and an entry (2)
  // are kept; an object inside an entry (3 open) is skipped, and so is any value nested in an
  // array.
  bool open(JsonNode::Type type) {
    const bool keep = skipped_depth_ == 0 && stack_.size() < KEPT_DEPTH &&
                      (stack_.empty() || stack_.back().node.type == JsonNode::Type::Object);
    if (keep) {
      stack_.push_back(Frame{node_of(type), {}});
    } else {
      // add() runs before the counter rises. The outermost skipped container is therefore recorded
      // empty in its parent, while containers nested inside it reach add() with the counter
      // already above zero and are ignored.
      add(node_of(type));  // the container shows its type, without its content
      ++skipped_depth_;
    }
    return true;
  }

  // Each close matches the open that began the container. A skipped container only lowers the
  // counter; a kept one is popped and passed up through add().
  bool close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    JsonNode node = std::move(stack_.back().node);
    stack_.pop_back();
    return add(std::move(node));
  }

  // Frames of the kept containers that are still open, innermost last.
  std::vector<Frame> stack_;
  // Number of skipped containers currently open; zero means values are being stored.
  std::size_t skipped_depth_ = 0;
  // Set once the outermost value is complete; take_root moves it out.
  std::optional<JsonNode> root_;
  std::string error_;
};

std::unexpected<UpdateError> json_error(std::string message) {
  return std::unexpected(UpdateError{UpdateErrorKind::Json, std::move(message)});
}

// Names a type with its article for error messages. The final return covers a value outside the
// enumerators.
std::string_view type_name(JsonNode::Type type) {
  switch (type) {
    case JsonNode::Type::Null: return "null";
    case JsonNode::Type::Boolean: return "a boolean";
    case JsonNode::Type::Number: return "a number";
    case JsonNode::Type::String: return "a string";
    case JsonNode::Type::Array: return "an array";
    case JsonNode::Type::Object: return "an object";
  }
  return "a value";
}

// Example message: "invalid type for `version`: expected a string, found a number".
std::unexpected<UpdateError> type_error(std::string_view field, std::string_view expected, const JsonNode& found) {
  return json_error("invalid type for " + std::string(field) + ": expected " + std::string(expected) + ", found " +
                    std::string(type_name(found.type)));
}

std::string backticked(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

// Maps one key spelling to a field index. Several rows may share an index, which is how aliases
// are expressed.
struct KeyRow {
  std::string_view key;
  std::size_t field;
};

// Finds each known field among an object's members. Unknown keys are skipped however often they
// occur; a known field met twice, under the same key or under an alias, is an error.
template <std::size_t N>
Result<std::array<const JsonNode*, N>> collect_fields(const JsonNode& object, std::span<const KeyRow> keys,
                                                      const std::array<std::string_view, N>& field_names,
                                                      std::string_view context) {
  // A null entry means the field did not occur; readers treat that as absent.
  std::array<const JsonNode*, N> found{};
  for (const JsonMember& member : object.members) {
    const auto row = std::ranges::find(keys, std::string_view(member.key), &KeyRow::key);
    if (row == keys.end()) continue;
    // Example: {"version":"1.0","name":"1.1"} maps both keys to VERSION, so the second one reports
    // "duplicate field `version`", with the context appended.
    if (found[row->field] != nullptr) {
      return json_error("duplicate field " + backticked(field_names[row->field]) + std::string(context));
    }
    found[row->field] = &member.value;
  }
  return found;
}

// The enumerators index both the array that collect_fields returns and TOP_FIELD_NAMES, so the
// order of both lists must match.
enum TopField : std::size_t { VERSION, NOTES, PUB_DATE, PLATFORMS, URL, SIGNATURE, TOP_FIELD_COUNT };
constexpr std::array<std::string_view, TOP_FIELD_COUNT> TOP_FIELD_NAMES{"version",   "notes", "pub_date",
                                                                        "platforms", "url",   "signature"};
// "name" is the older spelling of "version": the two together are one field given twice.
constexpr std::array<KeyRow, 7> TOP_KEYS{{{"version", VERSION},
                                          {"name", VERSION},
                                          {"notes", NOTES},
                                          {"pub_date", PUB_DATE},
                                          {"platforms", PLATFORMS},
                                          {"url", URL},
                                          {"signature", SIGNATURE}}};

enum EntryField : std::size_t { ENTRY_URL, ENTRY_SIGNATURE, ENTRY_FIELD_COUNT };
constexpr std::array<std::string_view, ENTRY_FIELD_COUNT> ENTRY_FIELD_NAMES{"url", "signature"};
constexpr std::array<KeyRow, 2> ENTRY_KEYS{{{"url", ENTRY_URL}, {"signature", ENTRY_SIGNATURE}}};

// Unlike the other top-level fields, `version` is required. Its text passes through
// strip_leading_v before Semver::parse, and a parse failure carries Semver's message unchanged.
Result<Semver> read_version(const JsonNode* node) {
  if (node == nullptr) return json_error("missing field `version`");
  if (node->type != JsonNode::Type::String) return type_error("`version`", "a string", *node);
  auto version = Semver::parse(strip_leading_v(node->text));
  if (!version) return json_error(version.error());
  return std::move(*version);
}

// A field that may be absent, null or a string.
Result<std::optional<std::string>> read_optional_string(const JsonNode* node, std::string_view field) {
  // Absent and null are treated the same way: no value.
  if (node == nullptr || node->type == JsonNode::Type::Null) return std::nullopt;
  if (node->type != JsonNode::Type::String) return type_error(backticked(field), "a string or null", *node);
  return node->text;
}

Result<std::optional<DateTime>> read_pub_date(const JsonNode* node) {
  auto text = read_optional_string(node, "pub_date");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  // The error text from parse_rfc3339 is appended after the field name.
  auto date = parse_rfc3339(**text);
  if (!date) return json_error("invalid value for `pub_date`: " + date.error());
  return std::move(*date);
}

// `context` names the platform for entry URLs and is empty for the top-level URL.
Result<Url> read_absolute_url(const std::string& text, std::string_view context) {
  auto url = Url::parse(text);
  if (!url) return json_error("invalid value for `url`" + std::string(context) + ": " + url.error().message);
  return std::move(*url);
}

Result<ReleasePackage> read_platform_entry(const std::string& platform, const JsonNode& entry) {
  const std::string context = " in platform " + backticked(platform);
  // The type is checked first, so collect_fields only ever walks an object's members.
  if (entry.type != JsonNode::Type::Object) return type_error("platform " + backticked(platform), "an object", entry);
  auto fields = collect_fields(entry, ENTRY_KEYS, ENTRY_FIELD_NAMES, context);
  if (!fields) return std::unexpected(fields.error());
  ReleasePackage package;
  // Both fields are checked for presence and string type before either is used, so the reads below
  // never dereference a null node.
  for (const EntryField field : {ENTRY_URL, ENTRY_SIGNATURE}) {
    const JsonNode* node = (*fields)[field];
    const std::string name = backticked(ENTRY_FIELD_NAMES[field]);
    if (node == nullptr) return json_error("missing field " + name + context);
    if (node->type != JsonNode::Type::String) return type_error(name + context, "a string", *node);
  }
  auto url = read_absolute_url((*fields)[ENTRY_URL]->text, context);
  if (!url) return std::unexpected(url.error());
  package.url = std::move(*url);
  package.signature = (*fields)[ENTRY_SIGNATURE]->text;
  return package;
}

// Every entry must be valid, also those for other systems: a broken entry means a broken release
// process, and we would rather not install anything it produced.
Result<std::optional<std::map<std::string, ReleasePackage>>> read_platforms(const JsonNode* node) {
  if (node == nullptr || node->type == JsonNode::Type::Null) return std::nullopt;
  if (node->type != JsonNode::Type::Object) return type_error("`platforms`", "an object or null", *node);
  std::map<std::string, ReleasePackage> platforms;
  for (const JsonMember& member : node->members) {
    auto package = read_platform_entry(member.key, member.value);
    if (!package) return std::unexpected(package.error());
    // emplace refuses a key that is already in the map. Each entry is validated before this check,
    // so an invalid second copy reports its own error rather than the duplicate.
    if (!platforms.emplace(member.key, std::move(*package)).second) {
      return json_error("duplicate platform " + backticked(member.key) + " in `platforms`");
    }
  }
  return platforms;
}

// With a platform map the top-level pair is unused: only its types are checked, so that a
// placeholder such as "url": "not a url" next to the map is no error.
Result<std::optional<ReleasePackage>> read_single_package(const JsonNode* url_node, const JsonNode* signature_node,
                                                          bool required) {
  // Types are always checked, even when the pair is not needed.
  auto url_text = read_optional_string(url_node, "url");
  if (!url_text) return std::unexpected(url_text.error());
  auto signature = read_optional_string(signature_node, "signature");
  if (!signature) return std::unexpected(signature.error());
  // Presence and URL syntax are enforced only when no platform map exists. A missing url is
  // reported before a bad url, and a bad url before a missing signature.
  if (!required) return std::nullopt;
  if (!*url_text) return json_error("the `url` field was not set on the updater response");
  auto url = read_absolute_url(**url_text, "");
  if (!url) return std::unexpected(url.error());
  if (!*signature) return json_error("the `signature` field was not set on the updater response");
  return ReleasePackage{std::move(*url), std::move(**signature)};
}

// Fields are read in a fixed order (version, notes, pub_date, platforms, then the single pair), so
// the first failure in that order is the one reported.
Result<RemoteRelease> read_manifest_object(const JsonNode& root) {
  if (root.type != JsonNode::Type::Object) return type_error("the release manifest", "an object", root);
  auto fields = collect_fields(root, TOP_KEYS, TOP_FIELD_NAMES, "");
  if (!fields) return std::unexpected(fields.error());
  const auto& field = *fields;

  RemoteRelease release;
  auto version = read_version(field[VERSION]);
  if (!version) return std::unexpected(version.error());
  release.version = std::move(*version);
  auto notes = read_optional_string(field[NOTES], "notes");
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);
  auto pub_date = read_pub_date(field[PUB_DATE]);
  if (!pub_date) return std::unexpected(pub_date.error());
  release.pub_date = std::move(*pub_date);
  auto platforms = read_platforms(field[PLATFORMS]);
  if (!platforms) return std::unexpected(platforms.error());
  release.platforms = std::move(*platforms);
  // The single pair is required only when `platforms` is absent or null; when it is not required,
  // `single` stays empty.
  auto single = read_single_package(field[URL], field[SIGNATURE], !release.platforms.has_value());
  if (!single) return std::unexpected(single.error());
  release.single = std::move(*single);
  return release;
}

// Example: target "linux", arch "x86_64" and an installer word "deb" give ["linux-x86_64-deb",
// "linux-x86_64"]. Without an installer word only the generic key is returned.
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch, BundleKind bundle) {
  const std::string generic = std::string(target) + "-" + std::string(arch);
  std::vector<std::string> keys;
  if (const auto word = installer_word(bundle)) keys.push_back(generic + "-" + std::string(*word));
  keys.push_back(generic);
  return keys;
}

// The separator goes only between items, and an empty list yields an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

// A body that fails to parse is an Http error carrying the parser's message; a body that parses
// goes to read_manifest_object, whose rule violations are Json errors.
Result<RemoteRelease> read_release_manifest(std::string_view body) {
  ManifestSax sax;
  // Strict parsing: one JSON value and nothing after it but white space.
  if (!Json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, true)) {
    return std::unexpected(UpdateError{UpdateErrorKind::Http, "the response body is not JSON: " + sax.error()});
  }
  const auto root = sax.take_root();
  // A successful parse with no completed root value is reported as non-JSON as well.
  if (!root) return std::unexpected(UpdateError{UpdateErrorKind::Http, "the response body is not JSON"});
  return read_manifest_object(*root);
}

Result<ReleasePackage> select_package(const RemoteRelease& release, std::string_view target, std::string_view arch,
                                      BundleKind bundle) {
  const std::vector<std::string> keys = platform_keys(target, arch, bundle);
  if (release.platforms) {
    for (const auto& key : keys) {
      // Keys are tried in order, so an installer-specific entry is chosen over the generic one.
      if (const auto it = release.platforms->find(key); it != release.platforms->end()) return it->second;
    }
  } else if (release.single) {
    return *release.single;
  }
  return std::unexpected(UpdateError{UpdateErrorKind::TargetNotFound,
                                     "the release manifest has no package for " + join(keys, " or ")});
}

std::string write_release_manifest(const RemoteRelease& release) {
  // ordered_json keeps insertion order, so the output fields are version, notes, pub_date, then
  // platforms or url/signature. Platforms follow std::map key order.
  nlohmann::ordered_json doc;
  doc["version"] = release.version.to_string();
  if (release.notes) doc["notes"] = *release.notes;
  if (release.pub_date) doc["pub_date"] = release.pub_date->text;
  if (release.platforms) {
    // Creating the object explicitly makes an empty map print as {} instead of null.
    doc["platforms"] = nlohmann::ordered_json::object();
    for (const auto& [key, package] : *release.platforms) {
      doc["platforms"][key] = {{"url", package.url.href()}, {"signature", package.signature}};
    }
  } else if (release.single) {
    doc["url"] = release.single->url.href();
    doc["signature"] = release.single->signature;
  }
  // Two-space indentation, with one newline at the end of the text.
  return doc.dump(2) + "\n";
}

}  // namespace ivra
