// A page that keeps one value in local storage and mirrors the program's
// state: on load it reports both (state read with "state"), a "keep" event
// stores its payload, and each "state" event is reported as it arrives. A
// "hold" event holds the page (reported once asked) or lets it go.
zelto.listen('hold', (e) => {
  zelto.window.holdPage(e.payload);
  if (e.payload) zelto.invoke('report', { held: true });
});
zelto.listen('keep', (e) => {
  localStorage.setItem('revisit.kept', e.payload);
  zelto.invoke('report', { kept: localStorage.getItem('revisit.kept') });
});
zelto.listen('state', (e) => zelto.invoke('report', { event: e.payload }));
window.addEventListener('DOMContentLoaded', async () => {
  const kept = localStorage.getItem('revisit.kept');
  const state = await zelto.invoke('state', {});
  await zelto.invoke('report', { loaded: true, kept, state });
});
