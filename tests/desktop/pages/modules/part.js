export const part = "modules/part.js";
