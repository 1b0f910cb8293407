export const GATEWAY_PORT = 18789

/** Where the gateway's own web page lives when no tokenised address can be had. */
export const FALLBACK_DASHBOARD_URL = `http://127.0.0.1:${GATEWAY_PORT}`

/** Timings of the shell's background work, in milliseconds. */
export const SERVICE_POLL_MS = 3000
export const GATEWAY_UPDATE_CHECK_DELAY_MS = 2000
export const APP_UPDATE_CHECK_DELAY_MS = 5000
export const BANNER_HIDE_AFTER_UPDATE_MS = 3000

/** Where users can fetch a release by hand when the in-app update fails. */
export const MAKER_SITE_URL = 'https://github.com/Vexlo/Marlune/releases/latest'
