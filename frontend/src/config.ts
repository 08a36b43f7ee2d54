// Addresses of the product's pages, fixed at build time (VITE_ variables override them).
export const TERMS_URL: string = import.meta.env.VITE_TERMS_URL ?? "https://vortle.app/terms";
export const PRIVACY_URL: string = import.meta.env.VITE_PRIVACY_URL ?? "https://vortle.app/privacy";
export const LICENSES_URL: string = import.meta.env.VITE_LICENSES_URL ?? "https://vortle.app/licenses";
export const SOURCE_CONTACT: string = import.meta.env.VITE_SOURCE_CONTACT ?? "source@vortle.app";
