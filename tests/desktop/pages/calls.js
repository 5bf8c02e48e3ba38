// Exercises the bridge and reports what it saw through the "report" command.
window.addEventListener('DOMContentLoaded', async () => {
  const seen = { label: zelto.window.label, inlineRan: window.inlineRan === true };
  zelto.listen('ping', (e) => zelto.invoke('report', { event: e.payload }));
  seen.sync = await zelto.invoke('echo', { text: '中文 "quoted" </script>', n: 7 });
  seen.async = await zelto.invoke('later', { n: 2 });
  try {
    await zelto.invoke('fail');
    seen.failed = 'resolved';
  } catch (e) {
    seen.failed = e;
  }
  const missing = await fetch('zelto://app/nothing.js').then((r) => r.status, (e) => 'error ' + e);
  const own = await fetch('zelto://app/calls.js').then((r) => ({
    status: r.status,
    type: r.headers.get('Content-Type'),
    nosniff: r.headers.get('X-Content-Type-Options'),
    csp: r.headers.get('Content-Security-Policy'),
  }), (e) => 'error ' + e);
  seen.missing = missing;
  seen.own = own;
  seen.opened = window.open('zelto://app/calls.html') !== null;
  await zelto.invoke('report', seen);
});
