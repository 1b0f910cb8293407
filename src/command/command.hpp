#pragma once
// What a command module needs: its bodies take the call's arguments and give
// back either the answer (as compact JSON text) or an error text.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace marlune::command {

// Ok: the answer as compact JSON text. Error: the text the page's call
// rejects with, unchanged.
using Reply = Result<std::string>;

// The arguments object of one call. Decoding errors carry the command and the
// key, so a body can return them as they are:
//   auto id = args.get<std::string>("agentId");
//   if (!id) return std::move(id).take_err();
class Args {
 public:
  Args(std::string command, json::Value object);
  ~Args();
  Args(Args&&) noexcept;

  // Required argument. Missing key:
  //   "invalid args `agentId` for command `get_agent_by_id`: command
  //    get_agent_by_id missing required key agentId"
  // Wrong type: "invalid args `agentId` for command `get_agent_by_id`: <decoder message>"
  template <class T>
  Result<T> get(std::string_view key) const;
  // Optional argument: absent or null gives nullopt. get<std::optional<T>>
  // behaves the same.
  template <class T>
  Result<std::optional<T>> get_opt(std::string_view key) const;

  const std::string& command() const;
  const json::Value& object() const;

 private:
  const json::Value* find(std::string_view key) const;  // nullptr when absent
  Err missing(std::string_view key) const;
  Err invalid(std::string_view key, std::string message) const;

  struct Impl;
  Impl* impl_;
};

template <class T>
Result<T> Args::get(std::string_view key) const {
  const json::Value* v = find(key);
  if (!v) {
    if constexpr (rec::detail::is_optional<T>::value) return T{};
    return missing(key);
  }
  auto r = rec::decode<T>(*v);
  if (!r) return invalid(key, std::move(r).error());
  return std::move(r).value();
}

template <class T>
Result<std::optional<T>> Args::get_opt(std::string_view key) const {
  return get<std::optional<T>>(key);
}

// Answer helpers.
Reply answer_json(const json::Value& v);
Reply answer_json(const json::Ordered& v);
Reply answer_text(std::string_view s);  // a JSON string
Reply answer_null();
// A declared record, in its field order.
template <class T>
Reply answer_record(const T& record) {
  return answer_json(rec::encode(record));
}

}  // namespace marlune::command
