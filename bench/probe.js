// Injected at document start into both programs under test: reports when the
// page has mounted, waits while memory is measured, then times invoke round
// trips and ends the program.
(function () {
  var M = window.__MARLUNE__, B = window.__BARE__;
  var report = M ? function (l) { return M.core.invoke('__test_report', { line: l }); } : B.report;
  var arrivals = M ? function () { return M.core.invoke('__test_arrivals', {}); } : B.arrivals;
  var exit = M ? function () { return M.process.exit(0); } : B.exit;
  var params = new URLSearchParams(location.hash.slice(1));
  var calls = 3000, warmup = 300, pause = 2000;

  async function pickCommand() {
    if (!M) return function () { return B.invoke('echo', {}); };
    try {
      await M.core.invoke('get_app_version', {});
      await report('command get_app_version');
      return function () { return M.core.invoke('get_app_version', {}); };
    } catch (e) {
      await report('command __test_echo');
      return function () { return M.core.invoke('__test_echo', {}); };
    }
  }

  async function run() {
    await report('mounted');
    await new Promise(function (r) { setTimeout(r, pause); });
    var call = await pickCommand();
    for (var i = 0; i < warmup; i++) await call();
    await arrivals();
    for (var j = 0; j < calls; j++) await call();
    var gaps = await arrivals();
    await report('gaps ' + JSON.stringify(gaps));
    await exit();
  }

  var started = false;
  function check() {
    var root = document.getElementById('root');
    if (started || !root || root.children.length === 0) return false;
    started = true;
    run();
    return true;
  }
  new MutationObserver(function (_, mo) { if (check()) mo.disconnect(); })
    .observe(document, { childList: true, subtree: true });
})();
