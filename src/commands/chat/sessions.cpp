// Chat sessions: list, create, patch, history and deletion with local
// clean-up of the gateway's session store and transcripts.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <fmt/core.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "commands/chat/chat.hpp"
#include "core/json.hpp"
#include "core/json_doc.hpp"
#include "gateway/paths.hpp"
#include "commands/cron/cron.hpp"
#include "gateway/client/client.hpp"
#include "core/fs.hpp"
#include "core/text_file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace marlune::chat {

namespace {

// One session as the page sees it; keys in this order, all always present.
struct SessionSummary {
  std::string key;
  std::string id;
  std::string title;
  std::optional<std::string> agent_id;
  std::optional<std::string> model_id;
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
  uint32_t message_count = 0;

  json::Ordered to_json() const {
    json::Ordered o;
    o["key"] = key;
    o["id"] = id;
    o["title"] = title;
    o["agentId"] = agent_id ? json::Ordered(*agent_id) : json::Ordered(nullptr);
    o["modelId"] = model_id ? json::Ordered(*model_id) : json::Ordered(nullptr);
    o["createdAt"] = created_at;
    o["updatedAt"] = updated_at;
    o["messageCount"] = message_count;
    return o;
  }
};

uint32_t low32(std::optional<uint64_t> v) { return static_cast<uint32_t>(v.value_or(0)); }

std::optional<SessionSummary> summary_from_list_entry(const json::Value& e) {
  if (!e.is_object()) return std::nullopt;
  auto key = json::string_field(&e, "key");
  if (!key || key->empty()) return std::nullopt;
  SessionSummary s;
  s.key = *key;
  s.id = json::as_string(json::first_member(&e, "sessionId", "id")).value_or(*key);
  s.title = json::as_string(json::first_member(&e, "displayName", "title")).value_or(*key);
  s.agent_id = json::string_field(&e, "agentId");
  s.model_id = json::as_string(json::first_member(&e, "modelId", "model"));
  s.created_at = json::as_u64(json::first_member(&e, "createdAt", "updatedAt")).value_or(0);
  s.updated_at = json::u64_field(&e, "updatedAt").value_or(s.created_at);
  s.message_count = low32(json::u64_field(&e, "messageCount"));
  return s;
}

command::Reply sessions_answer(const std::vector<SessionSummary>& sessions) {
  json::Ordered list = json::Ordered::array();
  for (const auto& s : sessions) list.push_back(s.to_json());
  json::Ordered answer;
  answer["sessions"] = std::move(list);
  return command::answer_json(answer);
}

command::Reply session_answer(const SessionSummary& s) {
  json::Ordered answer;
  answer["session"] = s.to_json();
  return command::answer_json(answer);
}

}  // namespace

command::Reply get_sessions(const command::Args&) {
  log::info(kLogTarget, "[聊天] 获取会话列表...");
  if (!gateway::is_gateway_port_listening()) {
    log::warn(kLogTarget, "[聊天] Gateway 服务未运行，返回空列表");
    return sessions_answer({});
  }
  if (!gateway::is_gateway_connected()) {
    log::warn(kLogTarget, "[聊天] 未连接 Gateway，返回空列表");
    return sessions_answer({});
  }
  auto socket = gateway::get_gateway_connection();
  if (!socket) {
    log::warn(kLogTarget, "[聊天] 创建 Gateway 客户端失败: {}，返回空列表", socket.error());
    return sessions_answer({});
  }
  auto payload = gateway::send_gateway_request(
      *socket, "sessions.list", json::Value{{"includeGlobal", true}, {"includeUnknown", false}, {"limit", 50}});
  if (!payload) {
    log::warn(kLogTarget, "[聊天] 获取会话列表失败: {}，返回空列表", payload.error());
    return sessions_answer({});
  }
  std::vector<SessionSummary> sessions;
  if (payload->is_object()) {
    auto list = payload->find("sessions");
    if (list != payload->end() && list->is_array())
      for (const auto& e : *list)
        if (auto s = summary_from_list_entry(e)) sessions.push_back(std::move(*s));
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionSummary& a, const SessionSummary& b) { return a.updated_at > b.updated_at; });
  log::info(kLogTarget, "[聊天] ✓ 返回 {} 个会话", sessions.size());
  return sessions_answer(sessions);
}

command::Reply create_session(const command::Args& args) {
  auto agent_id = args.get_opt<std::string>("agentId");
  if (!agent_id) return std::move(agent_id).take_err();
  auto model_id = args.get_opt<std::string>("modelId");
  if (!model_id) return std::move(model_id).take_err();
  log::info(kLogTarget, "[聊天] 创建新会话: agent={}, model={}", text::some_none(*agent_id), text::some_none(*model_id));

  auto local_session = [&] {
    const uint64_t s = uint64_t(timefmt::now_ms() / 1000);
    SessionSummary local;
    local.key = local.id = fmt::format("session-{}", s);
    local.title = "新会话";
    local.agent_id = *agent_id;
    local.model_id = *model_id;
    local.created_at = local.updated_at = s;
    return session_answer(local);
  };
  if (!gateway::is_gateway_port_listening()) {
    log::warn(kLogTarget, "[聊天] Gateway 服务未运行，使用本地创建");
    return local_session();
  }
  if (!gateway::is_gateway_connected()) {
    log::warn(kLogTarget, "[聊天] 未连接 Gateway，使用本地创建");
    return local_session();
  }
  auto socket = gateway::get_gateway_connection();
  if (!socket) return std::move(socket).take_err();

  const int64_t ms = timefmt::now_ms();
  const std::string agent = agent_id->value_or("main");
  const std::string requested_key = fmt::format("agent:{}:session-{}", agent, ms);
  log::info(kLogTarget, "[聊天] 发送 sessions.create 请求");
  auto payload = gateway::send_gateway_request(
      *socket, "sessions.create",
      json::Value{{"agentId", agent},
                  {"key", requested_key},
                  {"model", *model_id ? json::Value(**model_id) : json::Value(nullptr)}});
  if (!payload) return std::move(payload).take_err();

  const json::Value* entry = json::member(&*payload, "entry");
  SessionSummary s;
  s.key = json::string_field(entry, "key").value_or(fmt::format("session-{}", ms));
  s.id = json::string_field(entry, "sessionId").value_or(s.key);
  s.title = json::string_field(entry, "title").value_or("新会话");
  s.agent_id = json::string_field(entry, "agentId");
  if (!s.agent_id) s.agent_id = *agent_id;
  s.model_id = json::string_field(entry, "model");
  if (!s.model_id) s.model_id = *model_id;
  s.created_at = json::u64_field(entry, "createdAt").value_or(uint64_t(ms / 1000));
  s.updated_at = json::u64_field(entry, "updatedAt").value_or(uint64_t(ms / 1000));
  s.message_count = low32(json::u64_field(entry, "messageCount"));
  log::info(kLogTarget, "[聊天] ✓ 会话创建成功: {}", s.key);
  return session_answer(s);
}

command::Reply patch_session(const command::Args& args) {
  auto session_key = args.get<std::string>("sessionKey");
  if (!session_key) return std::move(session_key).take_err();
  auto model_id = args.get_opt<std::string>("modelId");
  if (!model_id) return std::move(model_id).take_err();
  auto label = args.get_opt<std::string>("label");
  if (!label) return std::move(label).take_err();
  log::info(kLogTarget, "[聊天] 修改会话: key={}, model={}, label={}", *session_key, text::some_none(*model_id),
            text::some_none(*label));
  if (!gateway::is_gateway_port_listening()) {
    log::warn(kLogTarget, "[聊天] Gateway 服务未运行，无法修改会话");
    return err("Gateway 服务未运行");
  }
  if (!gateway::is_gateway_connected()) {
    log::warn(kLogTarget, "[聊天] 未连接到 Gateway");
    return err("未连接到 Gateway");
  }
  auto socket = gateway::get_gateway_connection();
  if (!socket) return std::move(socket).take_err();

  json::Value params = {{"key", *session_key}};
  if (*model_id) params["model"] = **model_id;
  if (*label) params["label"] = **label;
  log::info(kLogTarget, "[聊天] 发送 sessions.patch 请求");
  auto payload = gateway::send_gateway_request(*socket, "sessions.patch", params);
  if (!payload) return std::move(payload).take_err();

  const json::Value* entry = json::member(&*payload, "entry");
  SessionSummary s;
  s.key = json::string_field(entry, "key").value_or(*session_key);
  s.id = json::string_field(entry, "sessionId").value_or(*session_key);
  s.title = json::string_field(entry, "title").value_or("会话");
  s.agent_id = json::string_field(entry, "agentId");
  s.model_id = json::string_field(json::member(&*payload, "resolved"), "model");
  if (!s.model_id) s.model_id = json::string_field(entry, "model");
  s.created_at = json::u64_field(entry, "createdAt").value_or(0);
  s.updated_at = json::u64_field(entry, "updatedAt").value_or(0);
  s.message_count = low32(json::u64_field(entry, "messageCount"));
  log::info(kLogTarget, "[聊天] ✓ 会话修改成功: {}", s.key);
  return session_answer(s);
}

// ---------------------------------------------------------------------------
// Message history

namespace {

// Text parts of a content list: objects whose type is exactly "text" and
// whose text is a string.
std::vector<std::string> collect_text_parts(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& part : list)
    if (json::string_field(&part, "type") == "text")
      if (auto text = json::string_field(&part, "text")) out.push_back(*text);
  return out;
}

std::string flatten_content(const json::Value& message) {
  auto it = message.find("content");
  if (it == message.end()) return "";
  if (it->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& part : collect_text_parts(*it)) {
      if (!first) out += '\n';
      out += part;
      first = false;
    }
    return out;
  }
  if (it->is_string()) return it->get<std::string>();
  // The program's own compact writer, so numbers read as everywhere else
  // ("1e20", not "1e+20").
  return json::compact(json::detail::with_numbers_as_read(*it));
}

json::Ordered chat_message(const json::Value& m) {
  uint64_t timestamp = json::u64_field(&m, "timestamp").value_or(json::u64_field(&m, "timestampMs").value_or(0));
  json::Ordered o;
  o["id"] = json::string_field(&m, "id").value_or(fmt::format("msg-{}", timestamp));
  o["role"] = json::string_field(&m, "role").value_or("");
  o["content"] = flatten_content(m);
  o["timestamp"] = timestamp;
  return o;
}

command::Reply messages_answer(json::Ordered list) {
  json::Ordered answer;
  answer["messages"] = std::move(list);
  return command::answer_json(answer);
}

}  // namespace

command::Reply get_session_messages(const command::Args& args) {
  auto session_key = args.get<std::string>("sessionKey");
  if (!session_key) return std::move(session_key).take_err();
  log::info(kLogTarget, "[聊天] 获取会话消息: {}", *session_key);
  if (!gateway::is_gateway_port_listening()) {
    log::warn(kLogTarget, "[聊天] Gateway 服务未运行，返回空列表");
    return messages_answer(json::Ordered::array());
  }
  if (!gateway::is_gateway_connected()) {
    log::warn(kLogTarget, "[聊天] 未连接 Gateway，返回空列表");
    return messages_answer(json::Ordered::array());
  }
  auto socket = gateway::get_gateway_connection();
  if (!socket) return std::move(socket).take_err();
  auto payload = gateway::send_gateway_request(*socket, "chat.history", json::Value{{"sessionKey", *session_key}});
  if (!payload) return std::move(payload).take_err();

  json::Ordered list = json::Ordered::array();
  if (payload->is_object()) {
    auto messages = payload->find("messages");
    if (messages != payload->end() && messages->is_array())
      for (const auto& m : *messages)
        if (m.is_object()) list.push_back(chat_message(m));
  }
  log::info(kLogTarget, "[聊天] ✓ 返回 {} 条消息", list.size());
  return messages_answer(std::move(list));
}

// ---------------------------------------------------------------------------
// Deletion

namespace {

std::string sessions_dir() { return gateway::get_gateway_home() + "/agents/main/sessions"; }

std::string session_store_path() {
  auto content = fs::read_file_if_exists(gateway::join_config_file_path());
  if (content && *content) {
    if (auto doc = json::parse(**content); doc && doc->is_object()) {
      const auto pointer = nlohmann::json::json_pointer("/session/store");
      if (doc->contains(pointer)) {
        const json::Value& v = doc->at(pointer);
        if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
      }
    }
  }
  return sessions_dir() + "/sessions.json";
}

Result<std::string> ensure_sessions_dir() {
  const std::string dir = sessions_dir();
  if (auto made = gateway::create_gateway_dirs(dir); !made) return err(fmt::format("创建会话目录失败: {}", made.error()));
  return dir;
}

// How a store key stands to the key of a session being deleted, both
// lower-cased the same way: children and parents are told by the same case
// rule as equality.
enum class Kinship { Same, Child, Other };

Kinship kinship(const std::string& folded_store_key, const std::string& folded_session_key) {
  if (folded_store_key == folded_session_key) return Kinship::Same;
  // A key the session's key begins with is its parent: another session.
  if (folded_store_key.size() > folded_session_key.size() && folded_store_key[folded_session_key.size()] == ':' &&
      folded_store_key.starts_with(folded_session_key))
    return Kinship::Child;
  return Kinship::Other;
}

std::string file_key(std::string key) {
  std::replace(key.begin(), key.end(), '/', '-');
  std::replace(key.begin(), key.end(), '\\', '-');
  return key;
}

std::string last_segment(const std::string& key) {
  auto colon = key.rfind(':');
  return colon == std::string::npos ? key : key.substr(colon + 1);
}

// The main transcript of a session is named by its whole key; the others by
// its last segment.
std::string main_transcript_name(const std::string& key) { return file_key(key) + ".jsonl"; }
std::vector<std::string> other_transcript_names(const std::string& key) {
  const std::string segment = last_segment(key);
  return {segment + ".jsonl", segment + ".jsonl.archived"};
}

// Every name in the sessions folder that a store entry gives its session:
// those of its key, and those of the sessionId and the sessionFile it
// records (a value of another type gives none).
void add_names_of_entry(const std::string& key, const json::Value& record, std::unordered_set<std::string>& names) {
  names.insert(main_transcript_name(key));
  for (auto& name : other_transcript_names(key)) names.insert(std::move(name));
  if (auto id = json::string_field(&record, "sessionId")) {
    names.insert(*id + ".jsonl");
    names.insert(*id + ".jsonl.archived");
  }
  if (auto file = json::string_field(&record, "sessionFile")) {
    std::string name = file->substr(file->rfind('/') + 1);
    names.insert(name + ".archived");
    names.insert(std::move(name));
  }
}

// What the store tells about a session being deleted.
struct StoreCleanUp {
  size_t removed = 0;
  // The keys, as stored, of the entries equal to the session's key: its
  // transcripts are named after them.
  std::vector<std::string> matched;
  // The names that the entries left in the store give their sessions: such
  // a file is another session's, whatever this session's names say.
  std::unordered_set<std::string> kept_names;
};

// Removes the store entries of the session.
Result<StoreCleanUp> clean_session_store(const std::string& session_key) {
  const std::string path = session_store_path();
  // Nothing to remove from a store that is not there, and no folder to make
  // for its lock.
  if (!fs::exists_lstat(path)) return StoreCleanUp{};
  auto lock = fs::lock_file(path, 0777);
  if (!lock) return err(fmt::format("读取 sessions.json 失败: {}", lock.error()));
  auto content = fs::read_text_file_if_exists(path);
  if (!content) return err(fmt::format("读取 sessions.json 失败: {}", content.error()));
  if (!*content) return StoreCleanUp{};
  auto store = json::parse(**content);
  if (!store) return err(fmt::format("解析 sessions.json 失败: {}", store.error()));
  if (!store->is_object()) return err("sessions.json 格式无效");
  const std::string folded_session_key = text::lower_utf8(session_key);
  std::vector<std::string> doomed;
  StoreCleanUp cleanup;
  for (auto& [key, value] : store->items()) {
    switch (kinship(text::lower_utf8(key), folded_session_key)) {
      case Kinship::Same:
        cleanup.matched.push_back(key);
        doomed.push_back(key);
        break;
      case Kinship::Child:
        doomed.push_back(key);
        break;
      case Kinship::Other:
        add_names_of_entry(key, value, cleanup.kept_names);
        break;
    }
  }
  if (doomed.empty()) return cleanup;
  for (const auto& key : doomed) store->erase(key);
  std::string text;
  try {
    text = json::pretty(*store);
  } catch (const std::exception& e) {
    return err(fmt::format("序列化 sessions.json 失败: {}", e.what()));
  }
  if (auto wrote = fs::write_file_creating_dirs(path, text); !wrote)
    return err(fmt::format("写入 sessions.json 失败: {}", wrote.error()));
  cleanup.removed = doomed.size();
  return cleanup;
}

// Whether a name can be that of a file in the folder. A NUL, handed to the
// system, would cut the name short and name another session's file; a name
// longer than a file name may be (a key too long to name a transcript)
// names nothing, so there is nothing to remove under it.
bool names_a_file(const std::string& name) {
  return name.size() <= NAME_MAX && name.find('\0') == std::string::npos && name.find('/') == std::string::npos;
}

// Removes the files of the folder by these names; a missing one is fine.
// Names are taken relative to the opened folder, so that only the name's
// own length counts.
Status remove_main_transcripts(const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  fs::UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) {
    if (fs::is_missing_errno(errno)) return {};
    return err(fmt::format("删除会话脚本文件失败: {}", fs::os_error_text(errno)));
  }
  for (const auto& name : names)
    if (::unlinkat(folder.fd, name.c_str(), 0) != 0 && !fs::is_missing_errno(errno) && errno != ENAMETOOLONG)
      return err(fmt::format("删除会话脚本文件失败: {}", fs::os_error_text(errno)));
  return {};
}

// Removes the files of the folder by these names, skipping whatever fails.
void remove_other_transcripts(const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (g_utf8_validate(name.c_str(), gssize(name.size()), nullptr) &&
        std::find(names.begin(), names.end(), name) != names.end())
      found.push_back(name);
  }
  for (const auto& name : found) ::unlinkat(::dirfd(d), name.c_str(), 0);
  ::closedir(d);
}

}  // namespace

bool session_store_key_belongs(const std::string& store_key, const std::string& session_key) {
  return kinship(text::lower_utf8(store_key), text::lower_utf8(session_key)) != Kinship::Other;
}

Status remove_jobs_bound_to_session(const std::string& session_key) {
  // No store, no bound jobs: nothing to lock, and no folder to make for it.
  if (!fs::exists_lstat(cron::cron_store_path())) return {};
  size_t removed = 0;
  auto edited = cron::edit_cron_store([&](cron::CronStoreFile& store) -> Result<bool> {
    removed = std::erase_if(store.jobs, [&](const cron::CronJob& job) { return job.session_key == session_key; });
    return removed > 0;
  });
  if (!edited) return std::move(edited).take_err();
  if (removed > 0) log::info(cron::kLogTarget, "[Cron] 已清理关联到会话 {} 的 {} 个定时任务", session_key, removed);
  return {};
}

command::Reply delete_session(const command::Args& args) {
  auto session_key = args.get<std::string>("sessionKey");
  if (!session_key) return std::move(session_key).take_err();
  const std::string& key = *session_key;
  log::info(kLogTarget, "[聊天] 删除会话: {}", key);
  bool deleted = false;
  std::string gateway_failure;
  if (gateway::is_gateway_port_listening() && gateway::is_gateway_connected()) {
    auto socket = gateway::get_gateway_connection();
    Result<json::Value> sent = socket ? gateway::send_gateway_request(
                                            *socket, "sessions.delete", json::Value{{"deleteTranscript", true}, {"key", key}})
                                      : Result<json::Value>(err(socket.error()));
    if (sent) {
      log::info(kLogTarget, "[聊天] ✓ 通过 Gateway 删除会话成功: {}", key);
      deleted = true;
    } else {
      gateway_failure = sent.error();
      log::warn(kLogTarget, "[聊天] 通过 Gateway 删除失败: {}，将尝试本地删除", gateway_failure);
    }
  }

  auto store = clean_session_store(key);
  if (!store) return std::move(store).take_err();
  // The transcripts are named after the entries that matched, as stored; a
  // key that no entry matched (no store, or the gateway removed it first)
  // names them itself. A file that an entry left in the store names is that
  // session's (a topic 7 of the chat 7 has the chat's last segment).
  const std::vector<std::string> named = store->matched.empty() ? std::vector<std::string>{key} : store->matched;
  auto ours = [&](const std::string& name) { return names_a_file(name) && !store->kept_names.contains(name); };
  std::vector<std::string> main_names, other_names;
  for (const auto& k : named) {
    if (auto name = main_transcript_name(k); ours(name)) main_names.push_back(std::move(name));
    for (auto& name : other_transcript_names(k))
      if (ours(name)) other_names.push_back(std::move(name));
  }

  auto dir = ensure_sessions_dir();
  if (!dir) return std::move(dir).take_err();
  if (auto removed = remove_main_transcripts(*dir, main_names); !removed) return std::move(removed).take_err();

  dir = ensure_sessions_dir();
  if (!dir) return std::move(dir).take_err();
  remove_other_transcripts(*dir, other_names);

  if (auto jobs = remove_jobs_bound_to_session(key); !jobs)
    log::warn(kLogTarget, "[聊天] 清理关联定时任务失败: {}", jobs.error());

  log::info(kLogTarget, "[聊天] 本地删除会话完成: {} ({} 条记录)", key, store->removed);
  log::info(kLogTarget, "[聊天] ✓ 本地删除会话成功: {}", key);
  if (!deleted && !gateway_failure.empty()) log::warn(kLogTarget, "[聊天] Gateway删除失败原因: {}", gateway_failure);
  return command::answer_null();
}

}  // namespace marlune::chat
