# Sourced by the scripts that need a screen of their own (the end-to-end
# suite, the benchmarks).
#
# start_xvfb DIR: starts Xvfb and exports DISPLAY. The server picks a free
# display number itself and reports it once it accepts clients, so two runs
# starting at the same moment never end up on one screen. Its pid is left
# in XVFB_PID and what it printed in DIR/xvfb.log. Fails when no server
# came up.
start_xvfb() {
  local dir=$1 n
  : >"$dir/xvfb.display"
  # -noreset: by default the server resets whenever its last client leaves,
  # and a program starting during that reset cannot open the display; a
  # suite starts one app right after another has gone.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
    3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 200); do
    [ -s "$dir/xvfb.display" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.05
  done
  n=$(tr -dc '0-9' <"$dir/xvfb.display")
  [ -n "$n" ] || return 1
  export DISPLAY=":$n"
}
