// Tries to leave the program's pages; reports afterwards that it is still here.
window.addEventListener('DOMContentLoaded', async () => {
  const target = await zelto.invoke('target');
  location.href = target;
  setTimeout(() => zelto.invoke('report', { still: location.href }), 300);
});
