/*
 * Implements the argument holder, with its data in a heap-owned Impl, and the answer helpers that
 * turn values into compact JSON text. The error texts that get returns come from missing and
 * invalid here.
 */
#include "command/command.hpp"

#include <nlohmann/json.hpp>

namespace marlune::command {

struct Args::Impl {
  std::string command;
  json::Value object;
};

Args::Args(std::string command, json::Value object)
    : impl_(new Impl{std::move(command), std::move(object)}) {}
Args::~Args() { delete impl_; }
// The moved-from Args is left with a null impl_, which the destructor's delete accepts.
Args::Args(Args&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

const std::string& Args::command() const { return impl_->command; }
const json::Value& Args::object() const { return impl_->object; }

// Gives nullptr both for an absent key and for an arguments value that is not an object, so get
// reports either case as a missing key.
const json::Value* Args::find(std::string_view key) const {
  const json::Value& o = impl_->object;
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

Err Args::missing(std::string_view key) const {
  return err("invalid args `" + std::string(key) + "` for command `" + impl_->command +
             "`: command " + impl_->command + " missing required key " + std::string(key));
}

Err Args::invalid(std::string_view key, std::string message) const {
  return err("invalid args `" + std::string(key) + "` for command `" + impl_->command +
             "`: " + message);
}

Reply answer_json(const json::Value& v) { return json::compact(v); }
Reply answer_json(const json::Ordered& v) { return json::compact(v); }
Reply answer_text(std::string_view s) { return json::compact(json::Value(std::string(s))); }
Reply answer_null() { return std::string("null"); }

}  // namespace marlune::command
