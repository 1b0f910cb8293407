#pragma once
// Strict record decoder and encoder, driven by one field table per record.
//
// Declaring a record (next to its struct):
//
//   struct SandboxConfig {
//     std::string mode;
//     std::optional<std::string> scope;
//     bool workspace_access = false;
//   };
//   MARLUNE_RECORD(SandboxConfig,
//     marlune::rec::req("mode", &SandboxConfig::mode),
//     marlune::rec::opt("scope", &SandboxConfig::scope),
//     marlune::rec::def("workspace_access", &SandboxConfig::workspace_access));
//
// Field kinds:
//   req  - required: a missing key fails with "missing field `mode`".
//   opt  - std::optional member: absent or null gives nullopt; written as null.
//   opt_skip - like opt, but nullopt is left out when encoding.
//   def  - defaulted: absent keeps the member's default initialiser; null is a
//          type error unless the member type accepts null.
//
// Decoding rules (the texts are the ones the page and the logs show):
//   - unknown keys are ignored;
//   - "duplicate field `x`" for a key given twice (only detectable from text,
//     see decode_text);
//   - a record may be a JSON array of its field values in field order:
//     too short -> "invalid length N, expected struct X with M elements",
//     too long  -> "invalid length N, expected fewer elements in array";
//   - type errors: "invalid type: string \"a\", expected u32",
//     "invalid type: integer `5`, expected struct X", "invalid value: integer
//     `-1`, expected u32";
//   - unknown enum variants: "unknown variant `x`, expected one of `a`, `b`, `c`".
//
// Supported member types: std::string, bool, the fixed-width integers, double,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, json::Value
// (any value), other records, and enums declared with MARLUNE_ENUM.
//
// API:
//   template <class T> Result<T> rec::decode(const json::Value& v);
//   template <class T> Result<T> rec::decode_text(std::string_view json_text);
//   template <class T> json::Ordered rec::encode(const T& value);
#include "core/json.hpp"
#include "core/result.hpp"
