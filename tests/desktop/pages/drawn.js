// A page that draws its state only once the program's answer is in, as the
// management centre does: a grey placeholder block until a "draw" event
// names its colour (kept in local storage), then it says it is ready.
zelto.listen('draw', (e) => {
  localStorage.setItem('drawn.colour', e.payload);
  document.getElementById('block').style.background = e.payload;
  zelto.window.ready();
  zelto.invoke('report', { drawn: e.payload });
});
window.addEventListener('DOMContentLoaded', () => {
  zelto.invoke('report', { loaded: true, kept: localStorage.getItem('drawn.colour') });
});
