// A page's colour theme: "light", "dark", or "system", which follows the
// desktop's light or dark preference (prefers-color-scheme). The dark palette
// is one stylesheet (css/dark.css, linked with id="dark-palette"); the theme
// decides when it applies, so the browser re-reads the preference itself the
// moment it changes. Any other value reads as light.
export function applyTheme(theme) {
  document.documentElement.setAttribute("data-theme", theme);
  const dark = document.getElementById("dark-palette");
  if (!dark) return;
  if (theme === "dark") dark.media = "all";
  else if (theme === "system") dark.media = "(prefers-color-scheme: dark)";
  else dark.media = "not all";
}
