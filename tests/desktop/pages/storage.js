// Reports what local storage held, then stores a new value.
window.addEventListener('DOMContentLoaded', async () => {
  const before = localStorage.getItem('fm.layout');
  localStorage.setItem('fm.layout', JSON.stringify('phone'));
  await zelto.invoke('report', { before });
});
