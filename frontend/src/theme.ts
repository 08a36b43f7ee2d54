// The window's colour scheme, chosen in Settings and applied by the app shell.
export type Theme = "system" | "light" | "dark";
