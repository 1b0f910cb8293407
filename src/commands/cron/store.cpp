// Reading and writing the job store. The schedules and payloads are tagged
// records (a "kind" key anywhere in the object), which the generic record
// decoder does not cover, so the whole store is read here over the parsed
// text: that keeps one set of rules, the positions of faults and the
// refusal of keys given twice.
#include "commands/cron/store.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <array>
#include <functional>
#include <span>

#include "gateway/paths.hpp"
#include "gateway/client/client.hpp"
#include "core/fs.hpp"
#include "core/json_doc.hpp"
#include "core/text.hpp"

namespace marlune::cron {

namespace {

using Node = json::detail::TextNode;
using NK = Node::Kind;

// Where the text is, for positions; empty for values decoded earlier.
struct Reader {
  std::string_view text;

  Status fail(std::string message, size_t offset) const {
    if (!text.empty()) message += json::detail::at_position(text, offset);
    return err(std::move(message));
  }
};

std::string describe(const Node& n) {
  switch (n.kind) {
    case NK::Null: return "null";
    case NK::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case NK::Unsigned: return fmt::format("integer `{}`", n.u);
    case NK::Signed: return fmt::format("integer `{}`", n.i);
    case NK::Float: return fmt::format("floating point `{}`", json::detail::float_text(n.f));
    case NK::String: return fmt::format("string {}", nlohmann::json(n.str).dump());
    case NK::Array: return "sequence";
    case NK::Object: return "map";
  }
  return "value";
}

Status read_text(const Reader& r, const Node& n, std::string& out) {
  if (n.kind != NK::String) return r.fail(fmt::format("invalid type: {}, expected a string", describe(n)), n.end);
  out = n.str;
  return {};
}

Status read_bool(const Reader& r, const Node& n, bool& out) {
  if (n.kind != NK::Bool) return r.fail(fmt::format("invalid type: {}, expected a boolean", describe(n)), n.end);
  out = n.boolean;
  return {};
}

Status read_u64(const Reader& r, const Node& n, uint64_t& out, uint64_t max = UINT64_MAX,
                std::string_view name = "u64") {
  if (n.kind == NK::Signed) return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, name), n.end);
  if (n.kind != NK::Unsigned) return r.fail(fmt::format("invalid type: {}, expected {}", describe(n), name), n.end);
  if (n.u > max) return r.fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, name), n.end);
  out = n.u;
  return {};
}

Status read_u32(const Reader& r, const Node& n, uint32_t& out) {
  uint64_t v = 0;
  if (auto st = read_u64(r, n, v, UINT32_MAX, "u32"); !st) return st;
  out = static_cast<uint32_t>(v);
  return {};
}

// One field of a record: whether it must be there, whether null means
// absent, and how its value is read.
template <class T>
struct Field {
  std::string_view key;
  bool required;
  bool null_is_absent;
  std::function<Status(const Reader&, const Node&, T&)> read;
};

template <class T, class M>
Field<T> text_field(std::string_view key, M T::*member, bool required = false) {
  return {key, required, !required, [member](const Reader& r, const Node& n, T& o) {
            if constexpr (std::is_same_v<M, std::string>) return read_text(r, n, o.*member);
            else {
              std::string v;
              if (auto st = read_text(r, n, v); !st) return st;
              o.*member = std::move(v);
              return Status{};
            }
          }};
}

template <class T, class M>
Field<T> bool_field(std::string_view key, M T::*member, bool null_is_absent = true) {
  return {key, false, null_is_absent, [member](const Reader& r, const Node& n, T& o) {
            bool v = false;
            if (auto st = read_bool(r, n, v); !st) return st;
            o.*member = v;
            return Status{};
          }};
}

template <class T, class M>
Field<T> u64_field(std::string_view key, M T::*member, bool required = false) {
  return {key, required, !required, [member](const Reader& r, const Node& n, T& o) {
            uint64_t v = 0;
            if (auto st = read_u64(r, n, v); !st) return st;
            o.*member = v;
            return Status{};
          }};
}

template <class T, class M>
Field<T> u32_field(std::string_view key, M T::*member, bool required = false) {
  return {key, required, !required, [member](const Reader& r, const Node& n, T& o) {
            uint32_t v = 0;
            if (auto st = read_u32(r, n, v); !st) return st;
            o.*member = v;
            return Status{};
          }};
}

// Reads the members given (object form or the array of values in field
// order) into `out`. `name` is the record's name in messages.
template <class T>
Status read_fields(const Reader& r, const Node& n, std::span<const Field<T>> fields,
                   std::span<const std::pair<const std::string*, const Node*>> members, T& out) {
  // Members are read in the order they stand, as a streaming reader meets
  // them; missing ones are known only at the end of the object.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : members) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != *key) continue;
      if (seen[i]) return r.fail(fmt::format("duplicate field `{}`", *key), value->start);
      seen[i] = true;
      if (value->kind == NK::Null && fields[i].null_is_absent) break;
      if (auto st = fields[i].read(r, *value, out); !st) return st;
      break;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].required) return r.fail(fmt::format("missing field `{}`", fields[i].key), n.end);
  return {};
}

template <class T>
Status read_record(const Reader& r, const Node& n, std::string_view name, std::span<const Field<T>> fields, T& out) {
  if (n.kind == NK::Array) {
    if (n.items.size() != fields.size()) {
      const size_t m = fields.size();
      return r.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", n.items.size(), name, m,
                                m == 1 ? "" : "s"),
                    n.end);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (n.items[i].kind == NK::Null && fields[i].null_is_absent) continue;
      if (auto st = fields[i].read(r, n.items[i], out); !st) return st;
    }
    return {};
  }
  if (n.kind != NK::Object) return r.fail(fmt::format("invalid type: {}, expected struct {}", describe(n), name), n.end);
  std::vector<std::pair<const std::string*, const Node*>> members;
  for (size_t k = 0; k < n.keys.size(); ++k) members.emplace_back(&n.keys[k].text, &n.items[k]);
  return read_fields<T>(r, n, fields, members, out);
}

// A tagged record: "kind" names the variant, anywhere in the object.
template <class T>
struct Variant {
  std::string_view kind;
  std::string_view name;  // "CronSchedule::Every"
  typename T::Kind value;
  std::vector<Field<T>> fields;
};

template <class T>
Status read_tagged(const Reader& r, const Node& n, std::string_view enum_name, const std::vector<Variant<T>>& variants,
                   T& out) {
  auto unknown = [&](const Node& tag) {
    // Worded like every other record reader of the program: "`a` or `b`"
    // for two names, "one of `a`, `b`, `c`" for more.
    std::string expected = variants.size() > 2 ? "one of " : "";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) expected += variants.size() == 2 ? " or " : ", ";
      expected += fmt::format("`{}`", variants[i].kind);
    }
    return r.fail(fmt::format("unknown variant `{}`, expected {}", tag.str, expected), tag.end);
  };
  auto find = [&](const Node& tag) -> const Variant<T>* {
    for (const auto& v : variants)
      if (tag.kind == NK::String && tag.str == v.kind) return &v;
    return nullptr;
  };
  if (n.kind == NK::Array) {
    if (n.items.empty()) return r.fail("missing field `kind`", n.end);
    const Node& tag = n.items[0];
    if (tag.kind != NK::String) return r.fail(fmt::format("invalid type: {}, expected variant identifier", describe(tag)), tag.end);
    const Variant<T>* variant = find(tag);
    if (!variant) return unknown(tag);
    const size_t m = variant->fields.size();
    if (n.items.size() - 1 != m)
      return r.fail(fmt::format("invalid length {}, expected struct variant {} with {} element{}", n.items.size() - 1,
                                variant->name, m, m == 1 ? "" : "s"),
                    n.end);
    out.kind = variant->value;
    for (size_t i = 0; i < m; ++i) {
      const Node& item = n.items[i + 1];
      if (item.kind == NK::Null && variant->fields[i].null_is_absent) continue;
      if (auto st = variant->fields[i].read(r, item, out); !st) return st;
    }
    return {};
  }
  if (n.kind != NK::Object)
    return r.fail(fmt::format("invalid type: {}, expected internally tagged enum {}", describe(n), enum_name), n.end);
  const Node* tag = nullptr;
  std::vector<std::pair<const std::string*, const Node*>> rest;
  for (size_t k = 0; k < n.keys.size(); ++k) {
    if (n.keys[k].text == "kind") {
      if (tag) return r.fail("duplicate field `kind`", n.items[k].start);
      tag = &n.items[k];
      if (tag->kind != NK::String)
        return r.fail(fmt::format("invalid type: {}, expected variant identifier", describe(*tag)), tag->end);
      if (!find(*tag)) return unknown(*tag);
    } else {
      rest.emplace_back(&n.keys[k].text, &n.items[k]);
    }
  }
  if (!tag) return r.fail("missing field `kind`", n.end);
  const Variant<T>* variant = find(*tag);
  out.kind = variant->value;
  return read_fields<T>(r, n, std::span<const Field<T>>(variant->fields), rest, out);
}

// ---------------------------------------------------------------------------
// The records' field tables

const std::vector<Variant<CronSchedule>>& schedule_variants() {
  using S = CronSchedule;
  static const std::vector<Variant<S>> v = {
      {"at", "CronSchedule::At", S::Kind::At, {text_field("at", &S::at, true)}},
      {"every", "CronSchedule::Every", S::Kind::Every,
       {u64_field("everyMs", &S::every_ms, true), u64_field("anchorMs", &S::anchor_ms)}},
      {"cron", "CronSchedule::Cron", S::Kind::Cron,
       {text_field("expr", &S::expr, true), text_field("tz", &S::tz), u64_field("staggerMs", &S::stagger_ms)}},
  };
  return v;
}

const std::vector<Variant<CronPayload>>& payload_variants() {
  using P = CronPayload;
  static const Field<P> fallbacks = {"fallbacks", false, false, [](const Reader& r, const Node& n, P& o) {
                                       if (n.kind != NK::Array)
                                         return r.fail(fmt::format("invalid type: {}, expected a sequence", describe(n)),
                                                       n.end);
                                       std::vector<std::string> list;
                                       for (const auto& item : n.items) {
                                         std::string s;
                                         if (auto st = read_text(r, item, s); !st) return st;
                                         list.push_back(std::move(s));
                                       }
                                       o.fallbacks = std::move(list);
                                       return Status{};
                                     }};
  static const std::vector<Variant<P>> v = {
      {"systemEvent", "CronPayload::SystemEvent", P::Kind::SystemEvent, {text_field("text", &P::text, true)}},
      {"agentTurn", "CronPayload::AgentTurn", P::Kind::AgentTurn,
       {text_field("message", &P::message, true), text_field("model", &P::model), fallbacks,
        text_field("thinking", &P::thinking), u32_field("timeoutSeconds", &P::timeout_seconds),
        bool_field("allowUnsafeExternalContent", &P::allow_unsafe_external_content),
        bool_field("lightContext", &P::light_context), bool_field("deliver", &P::deliver),
        text_field("channel", &P::channel), text_field("to", &P::to),
        bool_field("bestEffortDeliver", &P::best_effort_deliver)}},
  };
  return v;
}

const std::vector<Field<CronFailureDestination>>& destination_fields() {
  using D = CronFailureDestination;
  static const std::vector<Field<D>> f = {text_field("channel", &D::channel), text_field("to", &D::to),
                                          text_field("accountId", &D::account_id), text_field("mode", &D::mode)};
  return f;
}

const std::vector<Field<CronDelivery>>& delivery_fields() {
  using D = CronDelivery;
  static const std::vector<Field<D>> f = {
      text_field("mode", &D::mode), text_field("channel", &D::channel), text_field("to", &D::to),
      text_field("accountId", &D::account_id), bool_field("bestEffort", &D::best_effort),
      Field<D>{"failureDestination", false, true, [](const Reader& r, const Node& n, D& o) {
                 CronFailureDestination d;
                 if (auto st = read_record<CronFailureDestination>(r, n, "CronFailureDestination", destination_fields(), d);
                     !st)
                   return st;
                 o.failure_destination = std::move(d);
                 return Status{};
               }}};
  return f;
}

const std::vector<Field<CronFailureAlert>>& alert_fields() {
  using A = CronFailureAlert;
  static const std::vector<Field<A>> f = {u32_field("after", &A::after),        text_field("channel", &A::channel),
                                          text_field("to", &A::to),             u64_field("cooldownMs", &A::cooldown_ms),
                                          text_field("mode", &A::mode),         text_field("accountId", &A::account_id)};
  return f;
}

const std::vector<Field<CronJobState>>& state_fields() {
  using S = CronJobState;
  static const std::vector<Field<S>> f = {
      u64_field("nextRunAtMs", &S::next_run_at_ms),
      u64_field("runningAtMs", &S::running_at_ms),
      u64_field("lastRunAtMs", &S::last_run_at_ms),
      text_field("lastRunStatus", &S::last_run_status),
      text_field("lastStatus", &S::last_status),
      text_field("lastError", &S::last_error),
      text_field("lastErrorReason", &S::last_error_reason),
      u64_field("lastDurationMs", &S::last_duration_ms),
      u32_field("consecutiveErrors", &S::consecutive_errors),
      u64_field("lastFailureAlertAtMs", &S::last_failure_alert_at_ms),
      u32_field("scheduleErrorCount", &S::schedule_error_count),
      text_field("lastDeliveryStatus", &S::last_delivery_status),
      text_field("lastDeliveryError", &S::last_delivery_error),
      bool_field("lastDelivered", &S::last_delivered),
  };
  return f;
}

template <class T, class M>
Field<T> nested(std::string_view key, bool required, bool null_is_absent,
                Status (*read)(const Reader&, const Node&, M&), M T::*member) {
  return {key, required, null_is_absent, [read, member](const Reader& r, const Node& n, T& o) {
            return read(r, n, o.*member);
          }};
}

Status read_schedule(const Reader& r, const Node& n, CronSchedule& out) {
  return read_tagged(r, n, "CronSchedule", schedule_variants(), out);
}
Status read_payload(const Reader& r, const Node& n, CronPayload& out) {
  return read_tagged(r, n, "CronPayload", payload_variants(), out);
}
Status read_delivery(const Reader& r, const Node& n, std::optional<CronDelivery>& out) {
  CronDelivery d;
  if (auto st = read_record<CronDelivery>(r, n, "CronDelivery", delivery_fields(), d); !st) return st;
  out = std::move(d);
  return {};
}
Status read_alert(const Reader& r, const Node& n, std::optional<CronFailureAlert>& out) {
  CronFailureAlert a;
  if (auto st = read_record<CronFailureAlert>(r, n, "CronFailureAlert", alert_fields(), a); !st) return st;
  out = std::move(a);
  return {};
}
Status read_state(const Reader& r, const Node& n, CronJobState& out) {
  return read_record<CronJobState>(r, n, "CronJobState", state_fields(), out);
}

const std::vector<Field<CronJob>>& job_fields() {
  using J = CronJob;
  static const std::vector<Field<J>> f = {
      text_field("id", &J::id, true),
      text_field("name", &J::name, true),
      bool_field("enabled", &J::enabled, false),
      nested("schedule", true, false, &read_schedule, &J::schedule),
      text_field("agentId", &J::agent_id),
      Field<J>{"sessionTarget", false, false,
               [](const Reader& r, const Node& n, J& o) { return read_text(r, n, o.session_target); }},
      Field<J>{"wakeMode", false, false, [](const Reader& r, const Node& n, J& o) { return read_text(r, n, o.wake_mode); }},
      nested("payload", true, false, &read_payload, &J::payload),
      nested("delivery", false, true, &read_delivery, &J::delivery),
      nested("failureAlert", false, true, &read_alert, &J::failure_alert),
      bool_field("deleteAfterRun", &J::delete_after_run, false),
      text_field("sessionKey", &J::session_key),
      nested("state", false, false, &read_state, &J::state),
      u64_field("createdAtMs", &J::created_at_ms, true),
      u64_field("updatedAtMs", &J::updated_at_ms, true),
  };
  return f;
}

Status read_job(const Reader& r, const Node& n, CronJob& out) {
  return read_record<CronJob>(r, n, "CronJob", job_fields(), out);
}

Status read_jobs(const Reader& r, const Node& n, std::vector<CronJob>& out) {
  if (n.kind != NK::Array) return r.fail(fmt::format("invalid type: {}, expected a sequence", describe(n)), n.end);
  std::vector<CronJob> jobs;
  for (const auto& item : n.items) {
    CronJob job;
    if (auto st = read_job(r, item, job); !st) return st;
    jobs.push_back(std::move(job));
  }
  out = std::move(jobs);
  return {};
}

const std::vector<Field<CronStoreFile>>& store_fields() {
  using S = CronStoreFile;
  static const std::vector<Field<S>> f = {u32_field("version", &S::version, true),
                                          nested("jobs", true, false, &read_jobs, &S::jobs)};
  return f;
}

// A decoded value as a node without positions, so both readers share rules.
Node node_of(const json::Value& v) {
  Node n;
  switch (v.type()) {
    case json::Value::value_t::null: n.kind = NK::Null; break;
    case json::Value::value_t::boolean: n.kind = NK::Bool; n.boolean = v.get<bool>(); break;
    case json::Value::value_t::number_unsigned: n.kind = NK::Unsigned; n.u = v.get<uint64_t>(); break;
    case json::Value::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      if (i >= 0) {
        n.kind = NK::Unsigned;
        n.u = uint64_t(i);
      } else {
        n.kind = NK::Signed;
        n.i = i;
      }
      break;
    }
    case json::Value::value_t::number_float: n.kind = NK::Float; n.f = v.get<double>(); break;
    case json::Value::value_t::string: n.kind = NK::String; n.str = v.get<std::string>(); break;
    case json::Value::value_t::array:
      n.kind = NK::Array;
      for (const auto& item : v) n.items.push_back(node_of(item));
      break;
    case json::Value::value_t::object:
      n.kind = NK::Object;
      for (const auto& [key, value] : v.items()) {
        n.keys.push_back({key, 0});
        n.items.push_back(node_of(value));
      }
      break;
    default: n.kind = NK::Null;
  }
  return n;
}

template <class T>
Result<T> from_text(std::string_view text, Status (*read)(const Reader&, const Node&, T&)) {
  auto root = json::detail::parse_text(text);
  if (!root) return std::move(root).take_err();
  T out{};
  if (auto st = read(Reader{text}, *root, out); !st) return std::move(st).take_err();
  return out;
}

template <class T>
Result<T> from_value(const json::Value& v, Status (*read)(const Reader&, const Node&, T&)) {
  T out{};
  if (auto st = read(Reader{}, node_of(v), out); !st) return std::move(st).take_err();
  return out;
}

Status read_store(const Reader& r, const Node& n, CronStoreFile& out) {
  return read_record<CronStoreFile>(r, n, "CronStoreFile", store_fields(), out);
}
Status read_delivery_plain(const Reader& r, const Node& n, CronDelivery& out) {
  return read_record<CronDelivery>(r, n, "CronDelivery", delivery_fields(), out);
}
Status read_alert_plain(const Reader& r, const Node& n, CronFailureAlert& out) {
  return read_record<CronFailureAlert>(r, n, "CronFailureAlert", alert_fields(), out);
}

// ---------------------------------------------------------------------------
// Writing

template <class V>
void put(json::Ordered& o, const char* key, const std::optional<V>& v) {
  if (v) o[key] = *v;
}

json::Ordered schedule_json(const CronSchedule& s) {
  json::Ordered o;
  switch (s.kind) {
    case CronSchedule::Kind::At:
      o["kind"] = "at";
      o["at"] = s.at;
      break;
    case CronSchedule::Kind::Every:
      o["kind"] = "every";
      o["everyMs"] = s.every_ms;
      put(o, "anchorMs", s.anchor_ms);
      break;
    case CronSchedule::Kind::Cron:
      o["kind"] = "cron";
      o["expr"] = s.expr;
      put(o, "tz", s.tz);
      put(o, "staggerMs", s.stagger_ms);
      break;
  }
  return o;
}

json::Ordered payload_json(const CronPayload& p) {
  json::Ordered o;
  if (p.kind == CronPayload::Kind::SystemEvent) {
    o["kind"] = "systemEvent";
    o["text"] = p.text;
    return o;
  }
  o["kind"] = "agentTurn";
  o["message"] = p.message;
  put(o, "model", p.model);
  if (!p.fallbacks.empty()) o["fallbacks"] = p.fallbacks;
  put(o, "thinking", p.thinking);
  put(o, "timeoutSeconds", p.timeout_seconds);
  put(o, "allowUnsafeExternalContent", p.allow_unsafe_external_content);
  put(o, "lightContext", p.light_context);
  put(o, "deliver", p.deliver);
  put(o, "channel", p.channel);
  put(o, "to", p.to);
  put(o, "bestEffortDeliver", p.best_effort_deliver);
  return o;
}

json::Ordered delivery_json(const CronDelivery& d) {
  json::Ordered o = json::Ordered::object();
  put(o, "mode", d.mode);
  put(o, "channel", d.channel);
  put(o, "to", d.to);
  put(o, "accountId", d.account_id);
  put(o, "bestEffort", d.best_effort);
  if (d.failure_destination) {
    json::Ordered f = json::Ordered::object();
    put(f, "channel", d.failure_destination->channel);
    put(f, "to", d.failure_destination->to);
    put(f, "accountId", d.failure_destination->account_id);
    put(f, "mode", d.failure_destination->mode);
    o["failureDestination"] = std::move(f);
  }
  return o;
}

json::Ordered alert_json(const CronFailureAlert& a) {
  json::Ordered o = json::Ordered::object();
  put(o, "after", a.after);
  put(o, "channel", a.channel);
  put(o, "to", a.to);
  put(o, "cooldownMs", a.cooldown_ms);
  put(o, "mode", a.mode);
  put(o, "accountId", a.account_id);
  return o;
}

json::Ordered state_json(const CronJobState& s) {
  json::Ordered o = json::Ordered::object();
  put(o, "nextRunAtMs", s.next_run_at_ms);
  put(o, "runningAtMs", s.running_at_ms);
  put(o, "lastRunAtMs", s.last_run_at_ms);
  put(o, "lastRunStatus", s.last_run_status);
  put(o, "lastStatus", s.last_status);
  put(o, "lastError", s.last_error);
  put(o, "lastErrorReason", s.last_error_reason);
  put(o, "lastDurationMs", s.last_duration_ms);
  put(o, "consecutiveErrors", s.consecutive_errors);
  put(o, "lastFailureAlertAtMs", s.last_failure_alert_at_ms);
  put(o, "scheduleErrorCount", s.schedule_error_count);
  put(o, "lastDeliveryStatus", s.last_delivery_status);
  put(o, "lastDeliveryError", s.last_delivery_error);
  put(o, "lastDelivered", s.last_delivered);
  return o;
}

json::Ordered store_json(const CronStoreFile& store) {
  json::Ordered o;
  o["version"] = store.version;
  json::Ordered jobs = json::Ordered::array();
  for (const auto& job : store.jobs) jobs.push_back(cron_job_json(job));
  o["jobs"] = std::move(jobs);
  return o;
}

}  // namespace

Result<CronStoreFile> read_cron_store_text(std::string_view text) { return from_text<CronStoreFile>(text, &read_store); }
Result<std::vector<CronJob>> read_cron_jobs_text(std::string_view text) {
  return from_text<std::vector<CronJob>>(text, &read_jobs);
}
Result<CronSchedule> read_cron_schedule(const json::Value& v) { return from_value<CronSchedule>(v, &read_schedule); }
Result<CronPayload> read_cron_payload(const json::Value& v) { return from_value<CronPayload>(v, &read_payload); }
Result<CronDelivery> read_cron_delivery(const json::Value& v) {
  return from_value<CronDelivery>(v, &read_delivery_plain);
}
Result<CronFailureAlert> read_cron_failure_alert(const json::Value& v) {
  return from_value<CronFailureAlert>(v, &read_alert_plain);
}

json::Ordered cron_job_json(const CronJob& job) {
  json::Ordered o;
  o["id"] = job.id;
  o["name"] = job.name;
  o["enabled"] = job.enabled;
  o["schedule"] = schedule_json(job.schedule);
  put(o, "agentId", job.agent_id);
  o["sessionTarget"] = job.session_target;
  o["wakeMode"] = job.wake_mode;
  o["payload"] = payload_json(job.payload);
  if (job.delivery) o["delivery"] = delivery_json(*job.delivery);
  if (job.failure_alert) o["failureAlert"] = alert_json(*job.failure_alert);
  o["deleteAfterRun"] = job.delete_after_run;
  put(o, "sessionKey", job.session_key);
  o["state"] = state_json(job.state);
  o["createdAtMs"] = job.created_at_ms;
  o["updatedAtMs"] = job.updated_at_ms;
  return o;
}

std::string cron_store_text(const CronStoreFile& store) { return json::pretty(store_json(store)); }

std::string cron_jobs_store_text(const std::vector<CronJob>& jobs) {
  json::Ordered list = json::Ordered::array();
  for (const auto& job : jobs) list.push_back(cron_job_json(job));
  return json::pretty(list);
}

std::string cron_job_result_text(const CronJob& job) { return json::compact(cron_job_json(job)); }

std::string cron_store_path() { return gateway::get_gateway_home() + "/cron/jobs.json"; }

Result<CronStoreFile> load_cron_store() {
  const std::string path = cron_store_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return CronStoreFile{};
  auto content = fs::read_file(path);
  if (!content) return err(fmt::format("读取定时任务存储失败: {}", content.error()));
  if (!text::is_valid_utf8(*content))
    return err("读取定时任务存储失败: stream did not contain valid UTF-8");
  auto store = read_cron_store_text(*content);
  if (!store) return err(fmt::format("解析定时任务存储失败: {}", store.error()));
  return store;
}

Status save_cron_store(const CronStoreFile& store) {
  auto text = json::try_pretty(store_json(store));
  if (!text) return err(fmt::format("序列化定时任务存储失败: {}", text.error()));
  if (auto wrote = fs::write_file_creating_dirs(cron_store_path(), *text); !wrote)
    return err(fmt::format("写入定时任务存储失败: {}", wrote.error()));
  return {};
}

std::string new_cron_job_id() { return "cron-" + gateway::new_uuid_v4().substr(0, 8); }

uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace marlune::cron
