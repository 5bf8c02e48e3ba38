// Window operations on command of the test.
zelto.listen('do', (e) => {
  if (e.payload === 'slow') zelto.invoke('later', { n: 1 }).then((v) => zelto.invoke('report', { late: v }));
  else {
    zelto.window[e.payload]();
    // After the operation's frame: once this arrives, so has the operation.
    zelto.invoke('report', { done: e.payload });
  }
});
window.addEventListener('DOMContentLoaded', () => zelto.invoke('report', { ready: true }));
