/*
 * Builds the script that installs the page's bridge object, and the scripts that later feed events
 * to it. page_api_script copies the kCore template, splices the kPlugins fragments for the
 * requested names in at @PLUGINS@, then puts the run token in at @TOKEN@. The bridge sends every
 * call as a JSON message carrying the token, the command name and the args as JSON text, and
 * treats an answer whose first character is "1" as success. events_script depends on that script
 * having run first, because it calls the emit function the core defines on window.__MARLUNE_IPC__.
 */
#include "shell/page_api.hpp"

#include <nlohmann/json.hpp>

namespace marlune::shell {
namespace {

// The bridge itself: invoke, the event registry and the object the shell
// delivers events through. Answers come back as text: "1" and the JSON
// answer, or "0" and the error text; the error text is what a call rejects
// with, as a plain string.
constexpr std::string_view kCore = R"JS((function () {
  'use strict';
  if (window.__MARLUNE__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marlune;
  if (!mh) return;
  var post = mh.postMessage.bind(mh);
  var token = @TOKEN@;
  function invoke(cmd, args) {
    var msg;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args))
        msg = JSON.stringify({ t: token, n: String(cmd), b: true });
      else
        msg = JSON.stringify({ t: token, n: String(cmd), a: JSON.stringify(args === undefined ? {} : args) });
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return post(msg).then(function (r) {
      if (typeof r === 'string' && r.charCodeAt(0) === 49) {
        try { return JSON.parse(r.slice(1)); } catch (e) {
          return Promise.reject('invalid answer from command ' + String(cmd) + ': ' + String(e && e.message || e));
        }
      }
      return Promise.reject(typeof r === 'string' ? r.slice(1) : String(r));
    }, function (e) {
      return Promise.reject(String(e && e.message || e));
    });
  }
  var listeners = new Map();
  var nextId = 1;
  function deliver(name, payload) {
    listeners.forEach(function (l, id) {
      if (l.event !== name) return;
      try { l.handler({ event: name, id: id, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__MARLUNE_IPC__', {
    value: Object.freeze({ emit: deliver }), writable: false, configurable: false, enumerable: false
  });
  function listen(name, handler) {
    var id = nextId++;
    name = String(name);
    listeners.set(id, { event: name, handler: handler });
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      return function unlisten() {
        if (!listeners.delete(id)) return;
        invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(function () {});
      };
    }, function (e) { listeners.delete(id); throw e; });
  }
  function once(name, handler) {
    var off = null, done = false;
    return listen(name, function (ev) {
      if (done) return;
      done = true;
      if (off) off();
      handler(ev);
    }).then(function (u) { off = u; if (done) u(); return u; });
  }
  var api = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({
      listen: listen,
      once: once,
      emit: function (name, payload) {
        return invoke('plugin:event|emit', { event: String(name), payload: payload === undefined ? null : payload });
      }
    })
  };
  function toBase64(data) {
    if (typeof data === 'string') data = new TextEncoder().encode(data);
    else if (data instanceof ArrayBuffer) data = new Uint8Array(data);
    else if (ArrayBuffer.isView(data)) data = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    else if (Array.isArray(data)) data = Uint8Array.from(data);
    else throw new TypeError('data must be bytes or text');
    var s = '';
    for (var i = 0; i < data.length; i += 0x8000)
      s += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(s) {
    var bin = atob(s), out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  function messageArgs(message, options) {
    if (typeof options === 'string') options = { title: options };
    options = options || {};
    return { message: String(message), title: options.title || null, kind: options.kind || null };
  }
@PLUGINS@
  Object.defineProperty(window, '__MARLUNE__', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// Each fragment is pasted inside the core function at @PLUGINS@, so it runs after invoke,
// toBase64, fromBase64 and messageArgs exist and before api is frozen and published; that is why a
// fragment can simply assign to api. File bytes travel as base64 text because every argument and
// answer is JSON text.
constexpr PagePlugin kPlugins[] = {
    {"shell", R"JS(
  api.shell = Object.freeze({
    open: function (target) { return invoke('plugin:shell|open', { path: String(target) }); },
    execute: function (program, args) {
      return invoke('plugin:shell|execute', { program: String(program), args: args || [] });
    },
    spawn: function (program, args) {
      return invoke('plugin:shell|spawn', { program: String(program), args: args || [] });
    },
    kill: function (pid) { return invoke('plugin:shell|kill', { pid: pid }); }
  });
)JS"},
    {"fs", R"JS(
  api.fs = Object.freeze({
    readFile: function (path) {
      return invoke('plugin:fs|read_file', { path: String(path) }).then(fromBase64);
    },
    readTextFile: function (path) { return invoke('plugin:fs|read_text_file', { path: String(path) }); },
    writeFile: function (path, data) {
      var b64;
      try { b64 = toBase64(data); } catch (e) { return Promise.reject(String(e.message || e)); }
      return invoke('plugin:fs|write_file', { path: String(path), data: b64 });
    },
    writeTextFile: function (path, text) {
      return invoke('plugin:fs|write_file', { path: String(path), data: toBase64(String(text)) });
    },
    exists: function (path) { return invoke('plugin:fs|exists', { path: String(path) }); },
    mkdir: function (path, options) {
      return invoke('plugin:fs|mkdir', { path: String(path), options: options || {} });
    },
    readDir: function (path) { return invoke('plugin:fs|read_dir', { path: String(path) }); }
  });
)JS"},
    {"process", R"JS(
  api.process = Object.freeze({
    exit: function (code) { return invoke('plugin:process|exit', { code: code | 0 }); },
    relaunch: function () { return invoke('plugin:process|restart', {}); }
  });
)JS"},
    {"notification", R"JS(
  api.notification = Object.freeze({
    isPermissionGranted: function () { return invoke('plugin:notification|is_permission_granted', {}); },
    requestPermission: function () { return invoke('plugin:notification|request_permission', {}); },
    sendNotification: function (options) {
      if (typeof options === 'string') options = { title: options };
      return invoke('plugin:notification|notify', { options: options || {} });
    }
  });
)JS"},
    {"dialog", R"JS(
  api.dialog = Object.freeze({
    open: function (options) { return invoke('plugin:dialog|open', { options: options || {} }); },
    save: function (options) { return invoke('plugin:dialog|save', { options: options || {} }); },
    message: function (m, o) { return invoke('plugin:dialog|message', messageArgs(m, o)); },
    ask: function (m, o) { return invoke('plugin:dialog|ask', messageArgs(m, o)); },
    confirm: function (m, o) { return invoke('plugin:dialog|confirm', messageArgs(m, o)); }
  });
)JS"},
    {"opener", R"JS(
  api.opener = Object.freeze({
    openUrl: function (url, w) {
      return invoke('plugin:opener|open_url', { url: String(url), with: w === undefined ? null : w });
    },
    openPath: function (path, w) {
      return invoke('plugin:opener|open_path', { path: String(path), with: w === undefined ? null : w });
    },
    revealItemInDir: function (paths) {
      return invoke('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(paths) ? paths : [paths] });
    }
  });
)JS"},
};

// Called only with the two non-empty placeholders, @PLUGINS@ and @TOKEN@.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // Each new search starts after the inserted text, so inserted text is never rescanned. For s =
  // "a@X@b@X@", what = "@X@" and with = "Y": the match at 1 gives "aYb@X@", the search resumes at
  // 2 and finds 3, giving "aYbY", and the next search finds nothing.
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}

}  // namespace

// Linear search by exact name; an unknown name gives nullptr. The pointer refers to the static
// table and stays valid for the whole run.
const PagePlugin* find_page_plugin(std::string_view name) {
  for (const auto& p : kPlugins)
    if (p.name == name) return &p;
  return nullptr;
}

// Fragments follow the order of `plugins`, not the order of kPlugins. Names with no fragment are
// skipped silently, and a name listed twice is pasted twice.
std::string page_api_script(const std::vector<std::string_view>& plugins, std::string_view token) {
  std::string fragments;
  for (auto name : plugins)
    if (auto* p = find_page_plugin(name)) fragments += p->script;
  std::string s(kCore);
  // @PLUGINS@ is filled first, so the token, inserted last, is never scanned for a placeholder;
  // the fragments contain no @TOKEN@ of their own.
  replace_all(s, "@PLUGINS@", fragments);
  // dump() makes the token a quoted, escaped JavaScript string literal, so for the token abc the
  // template line becomes `var token = "abc";`. With the default error handler, dump throws on
  // invalid UTF-8 rather than altering the token.
  replace_all(s, "@TOKEN@", nlohmann::json(std::string(token)).dump());
  return s;
}

// One script delivers the whole batch in a single evaluation, calling emit once per event in list
// order. An empty list yields a script that does nothing.
std::string events_script(const std::vector<std::pair<std::string, std::string>>& events) {
  // When the core returned early, for example because the page had no marlune message handler,
  // __MARLUNE_IPC__ is undefined and the script stops without error.
  std::string s = "(function(){var i=window.__MARLUNE_IPC__;if(!i)return;";
  for (const auto& [name, payload] : events) {
    s += "i.emit(";
    // The replace handler turns invalid UTF-8 in a name into U+FFFD instead of throwing, so one
    // bad name cannot abort the whole batch.
    s += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    s += ",";
    // The payload is pasted verbatim, so the page evaluates it as a JavaScript expression.
    s += payload;
    s += ");";
  }
  s += "})();";
  return s;
}

}  // namespace marlune::shell
