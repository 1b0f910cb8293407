#!/usr/bin/env bash
# Fails when an #include crosses the program's layers. Arrows point down:
#   core      includes only core;
#   command   includes only core (and itself);
#   gateway   includes no feature (src/commands/...), no shell and no app;
#   a feature (src/commands/<a>/) includes another feature <b> only through
#             its public header commands/<b>/<b>.hpp, and no shell or app;
#   shell     includes no feature and no app;
#   main.cpp  includes only app and shell;
#   nothing under src/ includes anything under tests/ or bench/.
# A test under tests/unit/ follows the layer of what it tests (tests/unit/core
# only core, tests/unit/commands/<a>/ may use <a>'s internals and its own
# helpers but other features only through their public headers); everything
# under tests/support/ and tests/fakes/ may be included by any test.
# tests/support/, bench/ and tests/fuzz/ sit on top of the program like app:
# they may include any of it and tests/support/, and their own folder, but
# no unit test and not each other.
# A source file under src/ or tests/unit/ outside every layer's folder (say
# directly under src/commands/) belongs to no layer: it may include nothing of
# ours, and nothing may include it.
#
# Includes are resolved and normalised ("a/../b") before they are judged,
# whatever their prefix.
#
# Prints "file:line: <include>: <rule>" for each crossing and exits 1 when
# there is one. Plain grep and awk: no build needed.
set -uo pipefail
cd "$(dirname "$0")/.."

roots=()
for dir in src tests/unit tests/support tests/fakes tests/fuzz bench; do
  [ -d "$dir" ] && roots+=("$dir")
done
if [ "${#roots[@]}" -eq 0 ]; then
  echo "check-layers: no src/ or tests/unit/ here" >&2
  exit 2
fi

files=$(find "${roots[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.inc' \) | wc -l)

grep -rnHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' \
  --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.inc' "${roots[@]}" |
  LC_ALL=C sort -t: -k1,1 -k2,2n |
  awk -v files="$files" '
    # The layer of a repository path: core, command, gateway, shell, app,
    # main, support, bench, fuzz, feature:<name>; "none" for a file under
    # src/ or tests/unit/ outside every layer folder; "" for anything that is
    # not ours to judge.
    function layer_of(path,    p, n) {
      if (path == "src/main.cpp") return "main"
      if (path ~ /^tests\/(support|fakes)\//) return "support"
      if (path ~ /^tests\/fuzz\//) return "fuzz"
      if (path ~ /^bench\//) return "bench"
      p = path
      if (p ~ /^src\//) sub(/^src\//, "", p)
      else if (p ~ /^tests\/unit\//) sub(/^tests\/unit\//, "", p)
      else return ""
      n = split(p, part, "/")
      if (n < 2) return "none"
      if (part[1] == "commands") return (n >= 3) ? "feature:" part[2] : "none"
      if (part[1] ~ /^(core|command|gateway|shell|app)$/) return part[1]
      return "none"
    }
    function exists(path,    line, r) {
      r = (getline line < path)
      if (r >= 0) close(path)
      return r >= 0
    }
    # "a/b/../c" -> "a/c"; "./x" -> "x".
    function normalise(path,    n, i, out, k, seg) {
      n = split(path, seg, "/")
      k = 0
      for (i = 1; i <= n; i++) {
        if (seg[i] == "" || seg[i] == ".") continue
        if (seg[i] == ".." && k > 0 && out[k] != "..") { k--; continue }
        out[++k] = seg[i]
      }
      path = ""
      for (i = 1; i <= k; i++) path = path (i > 1 ? "/" : "") out[i]
      return path
    }
    # The repository path an include names, or "" when it is not ours.
    function resolve(file, inc, quoted,    dir, cand) {
      if (inc ~ /^(core|command|commands|gateway|shell|app)\//) {
        cand = normalise("src/" inc)
        # An angle include is ours only when such a file exists: a library
        # may have a folder of the same name.
        if (quoted || exists(cand)) return cand
        return ""
      }
      if (inc ~ /^(unit|support|fakes|fuzz)\//) return normalise("tests/" inc)
      if (!quoted) return ""
      dir = file
      sub(/\/[^\/]*$/, "", dir)
      cand = normalise(dir "/" inc)
      return exists(cand) ? cand : ""
    }
    function report(file, line, inc, rule) {
      printf "%s:%s: %s: %s\n", file, line, inc, rule
      crossings++
    }
    {
      # file:line:text; no file of ours has a colon in its path.
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      text = substr(rest, length(line) + 2)
      quoted = (text ~ /#[[:space:]]*include[[:space:]]*"/)
      inc = text
      if (quoted) { sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc) }
      else { sub(/^[^<]*</, "", inc); sub(/>.*/, "", inc) }
      shown = quoted ? "\"" inc "\"" : "<" inc ">"

      from = layer_of(file)
      if (from == "") next
      target = resolve(file, inc, quoted)
      if (target == "") next
      to = layer_of(target)
      if (from == "none") {
        report(file, line, shown, "a file outside the layer folders includes nothing of ours")
        next
      }
      if (to == "none") {
        report(file, line, shown, "nothing includes a file outside the layer folders")
        next
      }
      if (file ~ /^src\//) {
        if (target !~ /^src\//) {
          report(file, line, shown, "the program includes nothing under tests/ or bench/")
          next
        }
      } else if (from == "support" || from == "bench" || from == "fuzz") {
        if (target ~ /^tests\/unit\// || (to ~ /^(support|bench|fuzz)$/ && to != "support" && to != from))
          report(file, line, shown, "tests/support, bench and tests/fuzz include the program, tests/support and their own folder only")
        next
      } else if (to == "bench" || to == "fuzz") {
        report(file, line, shown, "a unit test includes no benchmark or fuzz target")
        next
      }
      if (to == "" || to == from || to == "support") {
        if (from == "main" && to != "app" && to != "shell")
          report(file, line, shown, "main.cpp includes only app and shell")
        next
      }

      if (from == "main") {
        if (to != "app" && to != "shell") report(file, line, shown, "main.cpp includes only app and shell")
      } else if (from == "core") {
        report(file, line, shown, "core includes only core")
      } else if (from == "command") {
        if (to != "core") report(file, line, shown, "command includes only core")
      } else if (from == "gateway") {
        if (to ~ /^feature:/) report(file, line, shown, "gateway includes no feature")
        else if (to != "core" && to != "command")
          report(file, line, shown, "gateway includes only core and command")
      } else if (from == "shell") {
        if (to ~ /^feature:/) report(file, line, shown, "shell includes no feature")
        else if (to == "app" || to == "main") report(file, line, shown, "shell includes no app")
      } else if (from ~ /^feature:/) {
        if (to ~ /^feature:/) {
          other = substr(to, 9)
          public = "src/commands/" other "/" other ".hpp"
          if (target != public)
            report(file, line, shown, "a feature includes another feature only through commands/" other "/" other ".hpp")
        } else if (to == "shell" || to == "app" || to == "main") {
          report(file, line, shown, "a feature includes no " to)
        }
      }
      # app sits on top and may include anything.
    }
    END {
      if (crossings) {
        printf "check-layers: %d crossing%s of layers\n", crossings, crossings == 1 ? "" : "s"
        exit 1
      }
      printf "check-layers: no crossing in %d files\n", files
    }
  '
