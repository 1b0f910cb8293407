#pragma once
// The gateway's configuration document, brimhold.json: reading, writing and
// the locked read-modify-write every editing command goes through.
#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace marlune::gateway {

// Read whole: a missing file gives an empty object. Errors:
// "读取配置文件失败: ..." / "解析配置文件失败: ...".
Result<json::Value> read_gateway_config();
// Write whole (pretty form, atomic, 0600 for a new file, 0700 for a new
// folder). Holds the document's lock for the write. A root that is not an
// object is refused and the file kept. Errors:
// "序列化配置失败: ..." / "写入配置文件失败: ...".
Status write_gateway_config(const json::Value& doc);

// The editing convention in one call: takes the document's lock (threads
// and other processes alike, see fs::lock_file), reads it, runs `edit` on
// the value, and writes it back only when `edit` succeeded. Read and write
// errors come back unchanged; nothing is written on failure. The lock is not
// recursive: `edit` must not call write_gateway_config or start another edit
// of the document.
Status edit_gateway_config(const std::function<Status(json::Value& doc)>& edit);
// Same, and once the document is written, still under its lock, runs
// `written`: for a change to another file that must not happen when the
// document could not be written, and that two edits must not interleave.
Status edit_gateway_config_then(const std::function<Status(json::Value& doc)>& edit,
                                const std::function<void()>& written);
// Same, but `edit` also says whether there is anything to write: Ok(false)
// ends the cycle without touching the file.
Status edit_gateway_config_if(const std::function<Result<bool>(json::Value& doc)>& edit);

// Makes sure every object on `pointer` exists (missing or null levels become
// empty objects) and returns the innermost one. A level holding another kind
// of value fails with a text naming its pointer, leaving `doc` unchanged.
Result<json::Value*> ensure_object_path(json::Value& doc, const std::string& pointer);
// Sets the value at `pointer`, creating the objects above it as
// ensure_object_path does. The root pointer "" is refused.
Status set_at_pointer(json::Value& doc, const std::string& pointer, json::Value value);

}  // namespace marlune::gateway
