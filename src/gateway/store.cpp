#include "gateway/store.hpp"

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "gateway/paths.hpp"

namespace marlune::gateway {
namespace {

constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";

// ---------------------------------------------------------------------------
// JSON pointers

// The steps of an RFC 6901 pointer; nullopt for a text that is not one.
std::optional<std::vector<std::string>> pointer_steps(const std::string& pointer) {
  std::vector<std::string> steps;
  if (pointer.empty()) return steps;
  if (pointer[0] != '/') return std::nullopt;
  size_t start = 1;
  while (true) {
    size_t end = pointer.find('/', start);
    std::string raw = pointer.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string step;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        step += raw[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        step += raw[i];
      }
    }
    steps.push_back(std::move(step));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return steps;
}

std::string escape_step(const std::string& step) {
  std::string out;
  for (char c : step) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<size_t> array_index(const std::string& step) {
  if (step.empty() || (step.size() > 1 && step[0] == '0')) return std::nullopt;
  size_t v = 0;
  auto [p, ec] = std::from_chars(step.data(), step.data() + step.size(), v);
  if (ec != std::errc() || p != step.data() + step.size()) return std::nullopt;
  return v;
}

std::string not_an_object_text(const std::string& pointer) {
  if (pointer.empty()) return "修改配置失败: 配置文件的根不是 JSON 对象";
  return "修改配置失败: " + pointer + " 不是 JSON 对象";
}


// ---------------------------------------------------------------------------
// Document

Status write_config_unlocked(const std::string& path, const json::Value& doc) {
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

Result<json::Value> read_config_at(const std::string& path) {
  auto raw = fs::read_file_if_exists(path);
  if (!raw) return err("读取配置文件失败: " + raw.error());
  if (!raw->has_value()) return json::Value::object();
  return parse_config_text(**raw);
}

// The document of the last edit, with the exact text it was written as.
// Marlune edits the document often and, between two of its own edits, the
// file seldom changes; when the next edit finds the very same bytes on disk
// it starts from this value instead of parsing the file again. Any other
// bytes (the gateway or the user changed the file) are parsed as usual. Only
// a value equal to what reading its text gives is kept, so an edit always
// starts from the value the file holds. One document is kept; an edit takes
// it out while it runs, so a failed or interrupted edit leaves nothing
// behind.
class LastEdit {
 public:
  struct Kept {
    std::string path;
    std::string text;
    json::Value doc;
  };

  std::optional<Kept> take() {
    std::lock_guard lock(mutex_);
    std::optional<Kept> kept;
    kept.swap(kept_);
    return kept;
  }

  void keep(Kept fresh) {
    std::optional<Kept> old;
    {
      std::lock_guard lock(mutex_);
      old.swap(kept_);
      kept_ = std::move(fresh);
    }
    if (old) json::dispose(old->doc);
  }

 private:
  std::mutex mutex_;
  std::optional<Kept> kept_;
};

LastEdit& last_edit() {
  static LastEdit* kept = new LastEdit;  // never destroyed: edits may run while the program exits
  return *kept;
}


}  // namespace

Result<json::Value> read_gateway_config() { return read_config_at(join_config_file_path()); }

Status write_gateway_config(const json::Value& doc) {
  const std::string path = join_config_file_path();
  std::lock_guard lock(fs::lock_for(path));
  return write_config_unlocked(path, doc);
}

Status edit_gateway_config_if(const std::function<Result<bool>(json::Value& doc)>& edit) {
  const std::string path = join_config_file_path();
  std::lock_guard lock(fs::lock_for(path));
  auto raw = fs::read_file_if_exists(path);
  if (!raw) return err("读取配置文件失败: " + raw.error());
  // A kept document that does not match the file is let go at the end, once
  // the edit is done: freeing it first slows down reading the new one.
  std::optional<LastEdit::Kept> kept = last_edit().take();
  const auto let_go = [&](json::Value& doc) {
    json::dispose(doc);
    if (kept) json::dispose(kept->doc);
  };
  json::Value doc = json::Value::object();
  size_t text_size = 0;
  if (raw->has_value()) {
    const std::string& text = **raw;
    text_size = text.size();
    if (kept && kept->path == path && kept->text == text) {
      doc = std::move(kept->doc);
      kept.reset();
    } else {
      auto parsed = parse_config_text(text);
      if (!parsed) {
        let_go(doc);
        return std::move(parsed).take_err();
      }
      doc = std::move(parsed).value();
    }
    raw->reset();  // the text is not needed any more
  }
  auto changed = edit(doc);
  if (!changed || !*changed) {
    // `edit` may have changed the value before it gave up or found nothing
    // to write, so the value is not kept for the next edit.
    let_go(doc);
    if (!changed) return std::move(changed).take_err();
    return {};
  }
  bool reads_back = false;
  std::string text;
  try {
    text = json::pretty_settling(doc, text_size, reads_back);
  } catch (const std::exception& e) {
    let_go(doc);
    return err(std::string("序列化配置失败: ") + e.what());
  }
  if (auto w = fs::write_secret_file(path, text); !w) {
    let_go(doc);
    return err("写入配置文件失败: " + w.error());
  }
  if (kept) json::dispose(kept->doc);
  if (reads_back) {
    last_edit().keep({path, std::move(text), std::move(doc)});
  } else {
    json::dispose(doc);
  }
  return {};
}

Status edit_gateway_config(const std::function<Status(json::Value& doc)>& edit) {
  return edit_gateway_config_if([&](json::Value& doc) -> Result<bool> {
    if (auto s = edit(doc); !s) return std::move(s).take_err();
    return true;
  });
}

Result<json::Value*> ensure_object_path(json::Value& doc, const std::string& pointer) {
  const auto steps = pointer_steps(pointer);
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
    if (it == cur->end()) break;
    cur = &*it;
    walked += "/" + escape_step((*steps)[i]);
  }
  json::Value* node = &doc;
  if (node->is_null()) *node = json::Value::object();
  for (const auto& step : *steps) {
    json::Value& next = (*node)[step];
    if (next.is_null()) next = json::Value::object();
    node = &next;
  }
  return node;
}

Status set_at_pointer(json::Value& doc, const std::string& pointer, json::Value value) {
  const auto steps = pointer_steps(pointer);
  if (!steps || steps->empty()) return err("修改配置失败: 无效的 JSON 路径 " + pointer);
  const size_t cut = pointer.rfind('/');
  auto parent = ensure_object_path(doc, pointer.substr(0, cut));
  if (!parent) return std::move(parent).take_err();
  (**parent)[steps->back()] = std::move(value);
  return {};
}

const json::Value* find_at_pointer(const json::Value& doc, const std::string& pointer) {
  const auto steps = pointer_steps(pointer);
  if (!steps) return nullptr;
  const json::Value* cur = &doc;
  for (const auto& step : *steps) {
    if (cur->is_object()) {
      auto it = cur->find(step);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      const auto idx = array_index(step);
      if (!idx || *idx >= cur->size()) return nullptr;
      cur = &(*cur)[*idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}


const std::string* find_text_at_pointer(const json::Value& doc, const std::string& pointer) {
  const json::Value* v = find_at_pointer(doc, pointer);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

}  // namespace marlune::gateway
