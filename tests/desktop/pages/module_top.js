export const top = "module_top.js";
