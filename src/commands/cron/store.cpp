// Reading and writing the job store through the records' field tables.
#include "commands/cron/store.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include "commands/cron/cron.hpp"
#include "gateway/paths.hpp"
#include "gateway/client/client.hpp"
#include "core/fs.hpp"
#include "core/json_doc.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace marlune::cron {

Result<CronStoreFile> read_cron_store_text(std::string_view text) {
  return rec::decode_text<CronStoreFile>(text);
}
Result<std::vector<CronJob>> read_cron_jobs_text(std::string_view text) {
  return rec::decode_text<std::vector<CronJob>>(text);
}

namespace {

using Keys = std::span<const std::string_view>;

// The keys each record names, by its place in a job. Any other key of a
// stored object is the gateway's and goes back into the file as it was.
constexpr std::string_view kJobKeys[] = {"id",       "name",         "enabled",        "schedule",   "agentId",
                           "sessionTarget", "wakeMode", "payload",       "delivery",   "failureAlert",
                           "deleteAfterRun", "sessionKey", "state",       "createdAtMs", "updatedAtMs"};
constexpr std::string_view kDeliveryKeys[] = {"mode", "channel", "to", "accountId", "bestEffort", "failureDestination"};
constexpr std::string_view kDestinationKeys[] = {"channel", "to", "accountId", "mode"};
constexpr std::string_view kAlertKeys[] = {"after", "channel", "to", "cooldownMs", "mode", "accountId"};
constexpr std::string_view kStateKeys[] = {"nextRunAtMs",       "runningAtMs",        "lastRunAtMs",     "lastRunStatus",
                             "lastStatus",        "lastError",          "lastErrorReason", "lastDurationMs",
                             "consecutiveErrors", "lastFailureAlertAtMs", "scheduleErrorCount",
                             "lastDeliveryStatus", "lastDeliveryError", "lastDelivered"};
constexpr std::string_view kTopKeys[] = {"version", "jobs"};

// A tagged record names its tag and the keys of its variant; the keys of
// another variant are unknown to it, as the reader skips them there.
Keys schedule_keys(std::string_view kind) {
  static constexpr std::string_view at[] = {"kind", "at"};
  static constexpr std::string_view every[] = {"kind", "everyMs", "anchorMs"};
  static constexpr std::string_view cron[] = {"kind", "expr", "tz", "staggerMs"};
  static constexpr std::string_view other[] = {"kind"};
  if (kind == "at") return at;
  if (kind == "every") return every;
  if (kind == "cron") return cron;
  return other;
}
Keys payload_keys(std::string_view kind) {
  static constexpr std::string_view event[] = {"kind", "text"};
  static constexpr std::string_view turn[] = {
      "kind",         "message", "model",   "fallbacks", "thinking", "timeoutSeconds", "allowUnsafeExternalContent",
      "lightContext", "deliver", "channel", "to",        "bestEffortDeliver"};
  static constexpr std::string_view other[] = {"kind"};
  if (kind == "systemEvent") return event;
  if (kind == "agentTurn") return turn;
  return other;
}

bool names(Keys keys, std::string_view key) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

std::string_view kind_of(const json::Ordered& obj) {
  auto it = obj.find("kind");
  return it != obj.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : "";
}

using json::detail::TextNode;

// The object under `key` of an object node (its last one), or null.
TextNode* member_object(TextNode& n, std::string_view key) {
  for (size_t i = n.keys.size(); i-- > 0;)
    if (n.keys[i].text == key) return n.items[i].kind == TextNode::Kind::Object ? &n.items[i] : nullptr;
  return nullptr;
}

std::string_view kind_text(TextNode& n) {
  for (size_t i = n.keys.size(); i-- > 0;)
    if (n.keys[i].text == "kind") return n.items[i].kind == TextNode::Kind::String ? std::string_view(n.items[i].str) : "";
  return "";
}

// What is kept of a stored object: its members that `keys` does not name
// (null when there are none). The records hold everything else, and the
// writer adds these back (see cron_job_stored_json).
json::Ordered unknown_members(TextNode& n, Keys keys) {
  json::Ordered out;
  for (size_t i = 0; i < n.keys.size(); ++i)
    if (!names(keys, n.keys[i].text)) out[n.keys[i].text] = json::detail::to_ordered(std::move(n.items[i]));
  return out;
}

// The same below a named record of `n`, under the same key in `out`.
template <class Unknown>
void unknown_below(json::Ordered& out, TextNode& n, std::string_view key, Unknown unknown) {
  TextNode* child = member_object(n, key);
  if (!child) return;
  json::Ordered kept = unknown(*child);
  if (!kept.is_null()) out[std::string(key)] = std::move(kept);
}

json::Ordered unknown_of_job(TextNode& job) {
  json::Ordered out = unknown_members(job, kJobKeys);
  unknown_below(out, job, "schedule", [](TextNode& c) { return unknown_members(c, schedule_keys(kind_text(c))); });
  unknown_below(out, job, "payload", [](TextNode& c) { return unknown_members(c, payload_keys(kind_text(c))); });
  unknown_below(out, job, "delivery", [](TextNode& c) {
    json::Ordered kept = unknown_members(c, kDeliveryKeys);
    unknown_below(kept, c, "failureDestination", [](TextNode& d) { return unknown_members(d, kDestinationKeys); });
    return kept;
  });
  unknown_below(out, job, "failureAlert", [](TextNode& c) { return unknown_members(c, kAlertKeys); });
  unknown_below(out, job, "state", [](TextNode& c) { return unknown_members(c, kStateKeys); });
  return out;
}

// The kept members of a job list that decoded as `jobs`; a job in the array
// form has none.
void keep_unknown_of_jobs(std::vector<CronJob>& jobs, TextNode& list) {
  if (list.kind != TextNode::Kind::Array || list.items.size() != jobs.size()) return;
  for (size_t i = 0; i < jobs.size(); ++i)
    if (list.items[i].kind == TextNode::Kind::Object) jobs[i].stored = unknown_of_job(list.items[i]);
}

// Parses the text once: the records decode from the parsed text, with the
// same messages as rec::decode_text, and `keep` then takes what it needs of
// the same tree.
template <class T, class Keep>
Result<T> decode_keeping(std::string_view text, Keep keep) {
  auto root = json::detail::parse_text(text);
  if (!root) return std::move(root).take_err();
  T out{};
  if (auto st = rec::detail::decode_any(rec::detail::Node(*root, text), out); !st) return std::move(st).take_err();
  keep(out, *root);
  return out;
}

}  // namespace

Result<CronStoreFile> read_cron_store_text_keeping_unknown(std::string_view text) {
  return decode_keeping<CronStoreFile>(text, [](CronStoreFile& store, TextNode& root) {
    if (root.kind != TextNode::Kind::Object) return;
    for (size_t i = root.keys.size(); i-- > 0;) {
      if (root.keys[i].text == "jobs") {
        keep_unknown_of_jobs(store.jobs, root.items[i]);
        break;
      }
    }
    store.stored = unknown_members(root, kTopKeys);
  });
}

Result<std::vector<CronJob>> read_cron_jobs_text_keeping_unknown(std::string_view text) {
  return decode_keeping<std::vector<CronJob>>(
      text, [](std::vector<CronJob>& jobs, TextNode& root) { keep_unknown_of_jobs(jobs, root); });
}

Result<CronSchedule> read_cron_schedule(const json::Value& v) { return rec::decode<CronSchedule>(v); }
Result<CronPayload> read_cron_payload(const json::Value& v) { return rec::decode<CronPayload>(v); }
Result<CronDelivery> read_cron_delivery(const json::Value& v) { return rec::decode<CronDelivery>(v); }
Result<CronFailureAlert> read_cron_failure_alert(const json::Value& v) {
  return rec::decode<CronFailureAlert>(v);
}

json::Ordered cron_job_json(const CronJob& job) { return rec::encode(job); }

namespace {

// Appends to `out` the members of `stored` that `known` does not name and
// `out` does not hold, in their stored order.
template <class Known>
void add_unknown_if(json::Ordered& out, const json::Ordered& stored, Known known) {
  if (!out.is_object() || !stored.is_object()) return;
  for (const auto& [key, value] : stored.items())
    if (!known(key) && !out.contains(key)) out[key] = value;
}

void add_unknown(json::Ordered& out, const json::Ordered& stored, Keys keys) {
  add_unknown_if(out, stored, [&](std::string_view key) { return names(keys, key); });
}

// The same for the record under `key` of both objects.
void add_unknown_below(json::Ordered& out, const json::Ordered& stored, std::string_view key, Keys keys) {
  if (!out.is_object() || !stored.is_object()) return;
  auto o = out.find(key);
  auto s = stored.find(key);
  if (o != out.end() && s != stored.end()) add_unknown(*o, *s, keys);
}

// A tagged record: keys of the stored variant and of the written one are
// both this program's; a changed kind drops the old variant's values.
void add_unknown_tagged(json::Ordered& out, const json::Ordered& stored, std::string_view key,
                        Keys (*keys_of)(std::string_view)) {
  if (!out.is_object() || !stored.is_object()) return;
  auto o = out.find(key);
  auto s = stored.find(key);
  if (o == out.end() || s == stored.end() || !o->is_object() || !s->is_object()) return;
  const Keys now = keys_of(kind_of(*o)), before = keys_of(kind_of(*s));
  add_unknown_if(*o, *s, [&](std::string_view k) { return names(now, k) || names(before, k); });
}

}  // namespace

json::Ordered cron_job_stored_json(const CronJob& job) {
  json::Ordered out = rec::encode(job);
  const json::Ordered& stored = job.stored;
  if (!stored.is_object()) return out;
  add_unknown_tagged(out, stored, "schedule", schedule_keys);
  add_unknown_tagged(out, stored, "payload", payload_keys);
  add_unknown_below(out, stored, "delivery", kDeliveryKeys);
  auto delivery = out.find("delivery");
  auto stored_delivery = stored.find("delivery");
  if (delivery != out.end() && stored_delivery != stored.end())
    add_unknown_below(*delivery, *stored_delivery, "failureDestination", kDestinationKeys);
  add_unknown_below(out, stored, "failureAlert", kAlertKeys);
  add_unknown_below(out, stored, "state", kStateKeys);
  add_unknown(out, stored, kJobKeys);
  return out;
}

namespace {

json::Ordered store_json(const CronStoreFile& store) {
  json::Ordered out = json::Ordered::object();
  out["version"] = store.version;
  json::Ordered& jobs = out["jobs"] = json::Ordered::array();
  for (const auto& job : store.jobs) jobs.push_back(cron_job_stored_json(job));
  add_unknown(out, store.stored, kTopKeys);
  return out;
}

}  // namespace

std::string cron_store_text(const CronStoreFile& store) { return json::pretty(store_json(store)); }

std::string cron_jobs_store_text(const std::vector<CronJob>& jobs) {
  json::Ordered out = json::Ordered::array();
  for (const auto& job : jobs) out.push_back(cron_job_stored_json(job));
  return json::pretty(out);
}

std::string cron_job_result_text(const CronJob& job) { return json::compact(cron_job_json(job)); }

std::string cron_store_path() { return gateway::get_gateway_home() + "/cron/jobs.json"; }

namespace {

std::string store_dir() {
  const std::string path = cron_store_path();
  return path.substr(0, path.rfind('/'));
}

// `keep_unknown` keeps the gateway's keys beside the jobs, which only an edit
// needs; a listing spares the work.
Result<CronStoreFile> load_store(bool keep_unknown) {
  const std::string path = cron_store_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a store that is not there reads as empty: an unreadable one must
    // not be taken for empty and then overwritten by the next save.
    if (errno == ENOENT || errno == ENOTDIR) return CronStoreFile{};
    return err(fmt::format("读取定时任务存储失败: {}", fs::os_error_text(errno)));
  }
  auto content = fs::read_file(path);
  if (!content) return err(fmt::format("读取定时任务存储失败: {}", content.error()));
  if (!text::is_valid_utf8(*content))
    return err("读取定时任务存储失败: stream did not contain valid UTF-8");
  auto store = keep_unknown ? read_cron_store_text_keeping_unknown(*content) : read_cron_store_text(*content);
  if (!store) return err(fmt::format("解析定时任务存储失败: {}", store.error()));
  return store;
}

}  // namespace

Result<CronStoreFile> load_cron_store() { return load_store(true); }

Status save_cron_store(const CronStoreFile& store) {
  auto text = json::try_pretty(store_json(store));
  if (!text) return err(fmt::format("序列化定时任务存储失败: {}", text.error()));
  // The store holds what the jobs' messages say: for the user alone.
  if (auto home = gateway::ensure_gateway_home(); !home) return err(fmt::format("写入定时任务存储失败: {}", home.error()));
  if (auto made = fs::create_dirs(store_dir(), 0700); !made)
    return err(fmt::format("写入定时任务存储失败: {}", made.error()));
  if (auto wrote = fs::write_file_creating_dirs(cron_store_path(), *text, 0600); !wrote)
    return err(fmt::format("写入定时任务存储失败: {}", wrote.error()));
  return {};
}

Result<CronStoreFile> edit_cron_store(const std::function<Result<bool>(CronStoreFile& store)>& edit) {
  // The lock file lives beside the store, so an edit makes the store's
  // folder (0700, as the file holds what the jobs' messages say) even when
  // it ends up writing nothing.
  if (auto made = fs::create_dirs(store_dir(), 0700); !made)
    return err(fmt::format("写入定时任务存储失败: {}", made.error()));
  auto lock = fs::lock_file(cron_store_path(), 0700);
  if (!lock) return err(fmt::format("读取定时任务存储失败: {}", lock.error()));
  auto store = load_cron_store();
  if (!store) return store;
  auto changed = edit(*store);
  if (!changed) return std::move(changed).take_err();
  if (*changed) {
    if (auto saved = save_cron_store(*store); !saved) return std::move(saved).take_err();
  }
  return store;
}

Result<CronStoreFile> read_cron_store(bool keep_unknown) {
  const auto lock = fs::lock_file_for_reading(cron_store_path());
  return load_store(keep_unknown);
}

std::string new_cron_job_id() { return "cron-" + gateway::new_uuid_v4().substr(0, 8); }

uint64_t now_millis() {
  const int64_t ms = timefmt::now_ms();
  return ms < 0 ? 0 : uint64_t(ms);
}

}  // namespace marlune::cron
