// Reports every drag-and-drop event of the window.
for (const name of ['window:drag-enter', 'window:drag-over', 'window:drag-leave', 'window:drop'])
  zelto.listen(name, (e) => zelto.invoke('report', { event: e.event, payload: e.payload }));
window.addEventListener('DOMContentLoaded', () => zelto.invoke('report', { ready: true }));
