/*
 * Reads and writes the gateway configuration document as JSON, doing every write and edit under
 * the file lock from fs::lock_file. Each edit goes through edit_locked: lock, read (a missing file
 * reads as an empty object), run the caller's edit, and write back only when it reports a change.
 * The three public edit calls differ only in how they adapt the caller's function and whether a
 * callback runs after the write. ensure_object_path and set_at_pointer let an edit create nested
 * objects along a JSON pointer without disturbing sibling members.
 */
#include "gateway/store.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "gateway/paths.hpp"

namespace marlune::gateway {
namespace {

// The failure text used when the document fails to parse and is also not valid UTF-8.
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

std::string not_an_object_text(const std::string& pointer) {
  // An empty pointer means the refused level is the root itself.
  if (pointer.empty()) return "修改配置失败: 配置文件的根不是 JSON 对象";
  return "修改配置失败: " + pointer + " 不是 JSON 对象";
}


// ---------------------------------------------------------------------------
// Document

Status write_config_unlocked(const std::string& path, const json::Value& doc) {
  // The caller must already hold the document's lock. A serialization exception becomes an error
  // result before anything is written.
  std::string text;
  try {
    text = json::pretty(doc);
  } catch (const std::exception& e) {
    return err(std::string("序列化配置失败: ") + e.what());
  }
  if (auto w = fs::write_secret_file(path, text); !w) return err("写入配置文件失败: " + w.error());
  return {};
}

Result<json::Value> parse_config_text(const std::string& text) {
  // The strict reader refuses every invalid byte too, so the separate UTF-8
  // check is only needed to tell which of the two failures it was.
  auto parsed = json::parse(text);
  if (!parsed) {
    if (!text::is_valid_utf8(text)) return err(std::string("读取配置文件失败: ") + kInvalidUtf8);
    return err("解析配置文件失败: " + parsed.error());
  }
  return std::move(parsed).value();
}

// Names a value's JSON kind for the refusal text of write_gateway_config.
const char* kind_text(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return " null";
    case json::Value::value_t::boolean: return "布尔值";
    case json::Value::value_t::string: return "文本";
    case json::Value::value_t::array: return "数组";
    case json::Value::value_t::object: return "对象";
    // Types without a case of their own fall to this text.
    default: return "数字";
  }
}

Result<json::Value> read_config_at(const std::string& path) {
  auto raw = fs::read_file_if_exists(path);
  if (!raw) return err("读取配置文件失败: " + raw.error());
  // The outer result is the read and the inner optional says whether the file exists. A missing
  // file reads as an empty object, so a first edit starts from {}.
  if (!raw->has_value()) return json::Value::object();
  return parse_config_text(**raw);
}

}  // namespace

Result<json::Value> read_gateway_config() { return read_config_at(join_config_file_path()); }

Status write_gateway_config(const json::Value& doc) {
  // Every editing command starts by reading an object; any other root would
  // turn each later edit into an error.
  if (!doc.is_object()) return err(std::string("写入配置文件失败: 配置的根必须是 JSON 对象，而不是") + kind_text(doc));
  const std::string path = join_config_file_path();
  auto lock = fs::lock_file(path);
  if (!lock) return err("写入配置文件失败: " + lock.error());
  return write_config_unlocked(path, doc);
}

namespace {

// The one read-modify-write cycle of the document; `written` runs after a
// successful write, still under the lock.
Status edit_locked(const std::function<Result<bool>(json::Value& doc)>& edit, const std::function<void()>& written) {
  const std::string path = join_config_file_path();
  auto lock = fs::lock_file(path);
  if (!lock) return err("读取配置文件失败: " + lock.error());
  // The read happens under the same lock as the write, so another edit cannot slip between them
  // and be overwritten.
  auto doc = read_config_at(path);
  if (!doc) return std::move(doc).take_err();
  auto changed = edit(*doc);
  if (!changed) return std::move(changed).take_err();
  // Ok(false) returns success without writing, so the file stays exactly as it was.
  if (!*changed) return {};
  if (auto s = write_config_unlocked(path, *doc); !s) return s;
  // Runs only after a successful write, and before the lock is released on return.
  if (written) written();
  return {};
}

// Adapts a Status edit to the Result<bool> form: any success counts as a change to write.
Result<bool> always_write(const std::function<Status(json::Value& doc)>& edit, json::Value& doc) {
  if (auto s = edit(doc); !s) return std::move(s).take_err();
  return true;
}

}  // namespace

Status edit_gateway_config_if(const std::function<Result<bool>(json::Value& doc)>& edit) {
  return edit_locked(edit, nullptr);
}

Status edit_gateway_config(const std::function<Status(json::Value& doc)>& edit) {
  return edit_locked([&](json::Value& doc) { return always_write(edit, doc); }, nullptr);
}

Status edit_gateway_config_then(const std::function<Status(json::Value& doc)>& edit,
                                const std::function<void()>& written) {
  return edit_locked([&](json::Value& doc) { return always_write(edit, doc); }, written);
}

Result<json::Value*> ensure_object_path(json::Value& doc, const std::string& pointer) {
  const auto steps = json::pointer_steps(pointer);
  if (!steps) return err("修改配置失败: 无效的 JSON 路径 " + pointer);
  // First walk without changing anything, so that a refused level leaves the
  // document exactly as it was.
  const json::Value* cur = &doc;
  std::string walked;
  for (size_t i = 0;; ++i) {
    if (cur->is_null()) break;  // this level and everything below gets created
    if (!cur->is_object()) return err(not_an_object_text(walked));
    if (i == steps->size()) break;
    auto it = cur->find((*steps)[i]);
    // A missing member ends the check, because every level below it will be a new object.
    if (it == cur->end()) break;
    cur = &*it;
    // `walked` holds the escaped pointer so far, so an error names the offending level, for
    // example "/a/b".
    walked += "/" + json::escape_step((*steps)[i]);
  }
  json::Value* node = &doc;
  // The first pass has proved every existing level is an object or null. This pass therefore only
  // creates members and replaces nulls.
  if (node->is_null()) *node = json::Value::object();
  for (const auto& step : *steps) {
    // operator[] inserts null for a missing key, and the next line turns that null into an object.
    json::Value& next = (*node)[step];
    if (next.is_null()) next = json::Value::object();
    node = &next;
  }
  return node;
}

Status set_at_pointer(json::Value& doc, const std::string& pointer, json::Value value) {
  const auto steps = json::pointer_steps(pointer);
  if (!steps || steps->empty()) return err("修改配置失败: 无效的 JSON 路径 " + pointer);
  // Under the pointer standard, a "/" inside a key is escaped as "~1", so the last "/" separates
  // the final step. For "/a/b/c" the parent pointer is "/a/b" and the key "c"; for "/x" the parent
  // is the root "".
  const size_t cut = pointer.rfind('/');
  auto parent = ensure_object_path(doc, pointer.substr(0, cut));
  if (!parent) return std::move(parent).take_err();
  (**parent)[steps->back()] = std::move(value);
  return {};
}

}  // namespace marlune::gateway
